#pragma once
// How a connection takes what its client sends: the readiness wait, and the receive into the
// thread's receive buffer that follows it.

#include <boost/asio/bind_allocator.hpp>
#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>

#include "server/soft/platform/io.hpp"
#include "server/soft/platform/sockets.hpp"

namespace wstest::server::net {

// Where the connections of the calling thread receive. A connection works through what it
// received, keeping a copy of what it still needs, before the thread receives again: so one
// buffer per thread serves them all, and a connection waiting for its client holds none.
asio::mutable_buffer threadReceiveBuffer();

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
  const result<std::size_t> n = platform::receiveNow(socket, buffer);
  if (!n && n.error() == asio::error::would_block) return receive(socket, std::move(handler));
  if (!n) return handler(Received(n.error()));
  handler(Received(std::string_view(static_cast<const char*>(buffer.data()), *n)));
}

}  // namespace detail

template <typename Handler>
void receive(Socket& socket, Handler&& handler) {
  // A connection may wait as long as its client likes: the wait is allocated at its own size,
  // not in one of the thread's recycled blocks, which are sized for larger operations.
  auto woken = [&socket, handler = std::forward<Handler>(handler)](const error_code& ec) mutable {
    detail::onReadable(socket, ec, handler);
  };
  socket.async_wait(Socket::wait_read,
                    asio::bind_allocator(std::allocator<void>(), std::move(woken)));
}

}  // namespace wstest::server::net
