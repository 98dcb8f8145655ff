#include "server/soft/platform/readiness.hpp"

#include <utility>

#include <boost/asio/bind_allocator.hpp>

// Windows completes operations through its completion port, with no readiness to re-arm and
// no mode to set per socket that a call could be saved on: Asio's portable operations as they
// are.

namespace wstest::server::platform {

void awaitReadable(Socket& socket, bool, std::unique_ptr<ReadyHandler> handler) {
  socket.async_wait(Socket::wait_read,
                    asio::bind_allocator(std::allocator<void>(),
                                         [handler = std::move(handler)](const error_code& ec) {
                                           handler->ready(ec);
                                         }));
}

void acceptConnection(Acceptor& acceptor, asio::io_context& target,
                      std::unique_ptr<AcceptHandler> handler) {
  acceptor.async_accept(target, asio::bind_allocator(
                                    std::allocator<void>(),
                                    [handler = std::move(handler)](const error_code& ec,
                                                                   Socket socket) {
                                      handler->accepted(ec, std::move(socket));
                                    }));
}

}  // namespace wstest::server::platform
