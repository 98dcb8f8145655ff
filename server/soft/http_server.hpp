#pragma once
// HTTP/1.1 server: one coroutine per connection on a small pool of threads.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace wstest::server {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

using RequestHeader = http::request_header<>;
using Response = http::response<http::string_body>;

// A connection taken away from the HTTP server, with the client's bytes that were already
// read beyond its request.
struct TakenConnection {
  tcp::socket socket;
  std::string pending;
};

// One request as a handler sees it. The request body has been read and discarded.
class Exchange {
 public:
  virtual ~Exchange() = default;

  virtual const RequestHeader& request() const = 0;

  // Sends the reply, completed as the server does for every handler: "Date", "Content-Length",
  // a sniffed "Content-Type" when none is set, and the head alone for HEAD. At most once.
  virtual asio::awaitable<error_code> reply(Response res) = 0;

  // Takes the connection over. Fails, with the reason in `why`, once a reply has been sent
  // or the connection was already taken.
  virtual std::optional<TakenConnection> takeOver(std::string& why) = 0;
};

// A handler that neither replies nor takes the connection over gets an empty 200 reply.
using Handler = asio::awaitable<void> (*)(Exchange&);

class Router;

// Listens on `addr` ("host:port"; an empty host means every interface, an empty addr port
// 80) and serves until listening or accepting fails, then returns the error's text.
std::string ListenAndServe(std::string_view addr, const Router& router);

}  // namespace wstest::server
