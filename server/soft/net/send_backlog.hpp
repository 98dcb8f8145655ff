#pragma once
// How a connection sends: now, as far as the socket takes the bytes, and what it does not take
// afterwards, asynchronously. Most replies and messages go out whole at once, and cost no
// buffer of the connection's own.

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/soft/platform/io.hpp"
#include "server/soft/platform/readiness.hpp"

namespace wstest::server::net {

// What a connection has sent but the socket has not taken yet, in order.
class SendBacklog {
 public:
  SendBacklog() = default;
  SendBacklog(SendBacklog&&) noexcept = default;
  SendBacklog& operator=(SendBacklog&&) noexcept = default;

  // Sends what is owed already and then `pieces`, now, as far as the socket takes them, and
  // keeps the rest: a copy of it, but for the bytes that lie in `owner`, which the backlog
  // takes over rather than copying them (the pieces may point into it; it is moved only when
  // some of it must be kept). No call when there is nothing to send. An error when the socket
  // failed: the client went away, and nothing is kept.
  error_code sendNow(Socket& socket, std::span<const asio::const_buffer> pieces,
                     std::string&& owner);
  // The same for one piece, whose rest is copied.
  error_code sendNow(Socket& socket, std::string_view bytes) {
    const asio::const_buffer piece = asio::buffer(bytes);
    return sendNow(socket, {&piece, 1}, std::string());
  }
  // The same for one piece, whose rest is kept by taking the string over.
  error_code sendNow(Socket& socket, std::string&& bytes) {
    const asio::const_buffer piece = asio::buffer(bytes);
    return sendNow(socket, {&piece, 1}, std::move(bytes));
  }

  bool empty() const { return !owed_; }

  // Writes what is owed, then calls `handler(error_code)`; at once when nothing is. `socket`
  // and the backlog belong to what `handler` holds, which keeps them alive meanwhile.
  template <typename Handler>
  void drain(Socket& socket, Handler&& handler);

 private:
  struct Owed {
    std::string owner;                       // taken over from a caller of sendNow
    std::string copies;                      // the rest of the unsent bytes
    std::vector<asio::const_buffer> pieces;  // what is owed, in order, in `owner` and `copies`
  };

  // Keeps `unsent`, in order: the bytes in `owner` by taking it over, the others copied.
  void keepUnsent(std::span<const asio::const_buffer> unsent, std::string&& owner);

  // Null while nothing is owed: a connection waiting for its client holds no send buffer.
  std::unique_ptr<Owed> owed_;
};

template <typename Handler>
void SendBacklog::drain(Socket& socket, Handler&& handler) {
  if (!owed_) return handler(error_code());
  // Each time the socket has room again, what it takes of the rest goes, until none is left.
  struct Room final : platform::ReadyHandler {
    Room(SendBacklog& b, Socket& s, Handler&& h)
        : backlog(b), socket(s), handler(std::forward<Handler>(h)) {}
    void ready(const error_code& ec) override {
      error_code failed = ec;
      if (!failed) failed = backlog.sendNow(socket, std::string_view());
      if (failed) backlog.owed_.reset();
      if (failed || backlog.empty()) return handler(failed);  // may end the backlog's owner
      backlog.drain(socket, std::move(handler));
    }
    SendBacklog& backlog;
    Socket& socket;
    std::decay_t<Handler> handler;
  };
  platform::awaitWritable(socket,
                          std::make_unique<Room>(*this, socket, std::forward<Handler>(handler)));
}

}  // namespace wstest::server::net
