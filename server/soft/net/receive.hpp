#pragma once
// How a connection takes what its client sends: the readiness wait, and the receive into the
// thread's receive buffer that follows it.

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "server/soft/platform/io.hpp"
#include "server/soft/platform/readiness.hpp"
#include "server/soft/platform/sockets.hpp"

namespace wstest::server::net {

// Where the connections of the calling thread receive. A connection works through what it
// received, keeping a copy of what it still needs, before the thread receives again: so one
// buffer per thread serves them all, and a connection waiting for its client holds none.
asio::mutable_buffer threadReceiveBuffer();

// While one lives, `socket` has nothing to read that the thread's next wait for events would
// not report: the thread has just found it empty, or has just accepted it, and has not waited
// for events since. A wait on it started meanwhile (receive(), the lingering close) costs no
// system call. Made around the handler of a receive that left the socket empty, and around a
// connection's start by the accept.
class KnownEmpty {
 public:
  explicit KnownEmpty(Socket& socket);
  ~KnownEmpty();
  KnownEmpty(const KnownEmpty&) = delete;
  KnownEmpty& operator=(const KnownEmpty&) = delete;

  static bool holds(Socket& socket);

 private:
  std::optional<Socket::native_handle_type> previous_;
};

// Calls `handler(result<std::string_view>)` with what the client sends next: the bytes, in the
// thread's receive buffer and valid until the thread receives again; an empty view when the
// client has ended its side; or the error of the wait or of the receive. A wake-up without
// input waits again. `socket` belongs to what `handler` holds, which keeps it alive meanwhile.
template <typename Handler>
void receive(Socket& socket, Handler&& handler);

namespace detail {

// What receive() does once the socket is readable, or the wait has failed.
template <typename Handler>
void onReadable(Socket& socket, const error_code& ec, Handler& handler) {
  using Received = result<std::string_view>;
  if (ec) return handler(Received(ec));
  const asio::mutable_buffer buffer = threadReceiveBuffer();
  bool knownEmpty = false;
  const result<std::size_t> n = platform::receiveNow(socket, buffer, &knownEmpty);
  if (!n && n.error() == asio::error::would_block) {
    const KnownEmpty known(socket);
    return receive(socket, std::move(handler));
  }
  if (!n) return handler(Received(n.error()));
  std::optional<KnownEmpty> known;
  if (knownEmpty && *n > 0) known.emplace(socket);
  handler(Received(std::string_view(static_cast<const char*>(buffer.data()), *n)));
}

}  // namespace detail

template <typename Handler>
void receive(Socket& socket, Handler&& handler) {
  // The wait holds the handler at its own size: a connection may wait as long as its client
  // likes.
  struct Woken final : platform::ReadyHandler {
    Woken(Socket& s, Handler&& h) : socket(s), handler(std::forward<Handler>(h)) {}
    void ready(const error_code& ec) override { detail::onReadable(socket, ec, handler); }
    Socket& socket;
    std::decay_t<Handler> handler;
  };
  platform::awaitReadable(socket, KnownEmpty::holds(socket),
                          std::make_unique<Woken>(socket, std::forward<Handler>(handler)));
}

}  // namespace wstest::server::net
