#pragma once
// One request as a handler sees it: the request's head, its reply, or the connection taken
// over for another protocol; and the handler itself.

#include <functional>
#include <string>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>

#include "server/soft/http/error.hpp"
#include "server/soft/platform/io.hpp"

namespace wstest::server::http {

// The message vocabulary of this layer, as its handlers write it (http::field::location).
using boost::beast::http::field;
using boost::beast::http::status;
using boost::beast::http::verb;
using RequestHeader = boost::beast::http::request_header<>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// A connection taken away from the HTTP server, with the client's bytes that were already
// read beyond its request.
struct TakenConnection {
  tcp::socket socket;
  std::string pending;
};

// One request. The request body has been read and discarded.
class Exchange {
 public:
  virtual ~Exchange() = default;

  virtual const RequestHeader& request() const = 0;

  // Sends the reply, completed as the server does for every handler: "Date", "Content-Length",
  // a sniffed "Content-Type" when none is set, and the head alone for HEAD. At most once:
  // later calls give Error::already_replied, and every call after a take-over
  // Error::connection_taken.
  virtual asio::awaitable<error_code> reply(Response res) = 0;

  // Takes the connection over; from then on the HTTP layer neither reads nor writes it, and
  // request() must not be used. Refused once a reply has been sent (Error::already_replied)
  // or the connection was taken already (Error::connection_taken).
  virtual result<TakenConnection> takeOver() = 0;
};

// What runs for a request: a route's handler, or the router itself as the root of them all.
// One that neither replies nor takes the connection over gets an empty 200 reply. A handler
// holds what it needs by value or by reference to what the entry point owns; it is made at
// start-up and called from every io thread at once, so it must not change what it holds.
using Handler = std::function<asio::awaitable<void>(Exchange&)>;

}  // namespace wstest::server::http
