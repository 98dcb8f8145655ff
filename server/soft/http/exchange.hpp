#pragma once
// One request as a handler sees it: the request's head, its reply, or the connection taken
// over for another protocol; and the two kinds of handler the HTTP layer runs.

#include <optional>
#include <string>
#include <type_traits>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_category.hpp>

#include "server/soft/http/io.hpp"

namespace wstest::server {

namespace http = boost::beast::http;

using RequestHeader = http::request_header<>;
using Response = http::response<http::string_body>;

// A connection taken away from the HTTP server, with the client's bytes that were already
// read beyond its request.
struct TakenConnection {
  tcp::socket socket;
  std::string pending;
};

// Why a connection cannot be taken over.
enum class TakeOverError {
  already_taken = 1,  // "http: connection has been hijacked"
  replied,            // "http: reply already sent"
};
const boost::system::error_category& takeOverCategory();
inline error_code make_error_code(TakeOverError e) {
  return {static_cast<int>(e), takeOverCategory()};
}

// One request. The request body has been read and discarded.
class Exchange {
 public:
  virtual ~Exchange() = default;

  virtual const RequestHeader& request() const = 0;

  // Sends the reply, completed as the server does for every handler: "Date", "Content-Length",
  // a sniffed "Content-Type" when none is set, and the head alone for HEAD. At most once.
  virtual asio::awaitable<error_code> reply(Response res) = 0;

  // Takes the connection over; from then on the HTTP layer neither reads nor writes it, and
  // request() must not be used. Refused (nullopt, with a TakeOverError in `ec`) once a reply
  // has been sent or the connection was already taken.
  virtual std::optional<TakenConnection> takeOver(error_code& ec) = 0;
};

// A route's handler. One that neither replies nor takes the connection over gets an empty
// 200 reply.
using Handler = asio::awaitable<void> (*)(Exchange&);

// What the server runs for every request it reads (the router, in this service).
class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  virtual asio::awaitable<void> serve(Exchange& ex) const = 0;
};

}  // namespace wstest::server

template <>
struct boost::system::is_error_code_enum<wstest::server::TakeOverError> : std::true_type {};
