#pragma once
// One request as a handler sees it: the request's head, its reply, or the connection taken over
// for another protocol; and the handler itself.

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>

#include "server/soft/http/error.hpp"
#include "server/soft/platform/io.hpp"

namespace wstest::server::http {

// The message vocabulary of this layer, as its handlers write it (http::status::ok).
using boost::beast::http::field;
using boost::beast::http::status;
using boost::beast::http::verb;

// One header line.
struct Field {
  std::string_view name;
  std::string_view value;
};

// A request's head as the client sent it. Its texts are views of the connection's own bytes:
// they are valid while the request's handler runs, and until it takes the connection over.
class Request {
 public:
  Request() = default;
  // A request made of the given parts (tests, fuzz targets); the views must outlive it.
  Request(std::string_view method, std::string_view target, unsigned version,
          std::vector<Field> fields);

  verb method() const { return method_; }
  std::string_view methodString() const { return methodString_; }
  std::string_view target() const { return target_; }
  unsigned version() const { return version_; }  // 10 or 11
  std::span<const Field> fields() const { return fields_; }
  // The value of the first line named `name`, in any letter case; nullopt when there is none.
  std::optional<std::string_view> find(std::string_view name) const;

 private:
  friend class RequestReader;
  verb method_ = verb::unknown;
  std::string_view methodString_;
  std::string_view target_;
  unsigned version_ = 11;
  std::vector<Field> fields_;
};

// A reply as a handler makes it. The connection completes it as it does for every reply:
// "Date", "Content-Length", a sniffed "Content-Type" when none is set, "Connection" as the
// request asks, and the head alone for HEAD. Its texts are views: they need to live only until
// Exchange::reply returns.
class Reply {
 public:
  // More is a programming error, which builds with assertions catch.
  static constexpr std::size_t kMaxFields = 8;

  explicit Reply(status s = status::ok, std::string_view body = {}) : status_(s), body_(body) {}

  // An error reply, `body` as its text: plain text in UTF-8, which a browser is told not to
  // take for anything else ("X-Content-Type-Options: nosniff").
  static Reply plainText(status s, std::string_view body);

  // Adds a header line.
  Reply& set(std::string_view name, std::string_view value);
  Reply& set(field name, std::string_view value);
  Reply& body(std::string_view body) {
    body_ = body;
    return *this;
  }

  status result() const { return status_; }
  std::string_view body() const { return body_; }
  std::span<const Field> fields() const { return {fields_.data(), count_}; }
  // The value of the first line named `name`, in any letter case; nullopt when there is none.
  std::optional<std::string_view> find(std::string_view name) const;

 private:
  status status_;
  std::string_view body_;
  std::array<Field, kMaxFields> fields_{};
  std::size_t count_ = 0;
};

// A connection taken away from the HTTP server, with the client's bytes that were already read
// beyond its request.
struct TakenConnection {
  Socket socket;
  std::string pending;
};

// One request. The request body has been read and discarded.
class Exchange {
 public:
  virtual ~Exchange() = default;

  virtual const Request& request() const = 0;

  // Sends the reply (see Reply). At most once: later calls give Error::already_replied, and
  // every call after a take-over Error::connection_taken. A client that went away is no
  // concern of the handler's: its reply is dropped.
  virtual error_code reply(const Reply& reply) = 0;

  // Takes the connection over; from then on the HTTP layer neither reads nor writes it, and
  // request() must not be used. Refused once a reply has been sent (Error::already_replied)
  // or the connection was taken already (Error::connection_taken).
  virtual result<TakenConnection> takeOver() = 0;
};

// What runs for a request: a route's handler, or the router itself as the root of them all. It
// runs to its end on the connection's thread and must not wait: a handler that takes the
// connection over hands it to something that works asynchronously (a WebSocket session). One
// that neither replies nor takes the connection over gets an empty 200 reply. A handler holds
// what it needs by value or by reference to what the entry point owns; it is made at start-up
// and called from every io thread at once, so it must not change what it holds.
using Handler = std::function<void(Exchange&)>;

}  // namespace wstest::server::http
