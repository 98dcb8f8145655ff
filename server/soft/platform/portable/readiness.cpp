#include "server/soft/platform/readiness.hpp"

#include <cstddef>
#include <utility>

#include <boost/asio/recycling_allocator.hpp>

#include "server/soft/platform/sockets.hpp"

// Asio's portable operations as they are: the loop of Windows (its completion port has no
// readiness to re-arm and no mode to set per socket that a call could be saved on), of the
// POSIX systems without the service's own loop, and of Linux in a build with
// WSTEST_PORTABLE_IO. Each readiness wait there asks the system afresh whether the socket is
// ready, known empty or not.

namespace wstest::server::platform {
namespace {

// The io_context's per-thread cache of freed blocks, where Asio keeps its operations too; on a
// thread that runs no io_context this is plain new and delete.
using Blocks = asio::recycling_allocator<std::max_align_t>;

std::size_t blockCount(std::size_t size) {
  return (size + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
}

}  // namespace

void* Recycled::operator new(std::size_t size) { return Blocks().allocate(blockCount(size)); }

void Recycled::operator delete(void* p, std::size_t size) noexcept {
  Blocks().deallocate(static_cast<std::max_align_t*>(p), blockCount(size));
}

void awaitReadable(Socket& socket, bool, std::unique_ptr<ReadyHandler> handler) {
  socket.async_wait(Socket::wait_read,
                    [handler = std::move(handler)](const error_code& ec) { handler->ready(ec); });
}

void awaitWritable(Socket& socket, std::unique_ptr<ReadyHandler> handler) {
  socket.async_wait(Socket::wait_write,
                    [handler = std::move(handler)](const error_code& ec) { handler->ready(ec); });
}

void acceptConnection(Acceptor& acceptor, IoContext& target,
                      std::unique_ptr<AcceptHandler> handler) {
  acceptor.async_accept(target, [handler = std::move(handler)](error_code ec, Socket socket) {
    // A socket the service's loop never lets block, and its own: each a call of its own here.
    if (!ec) socket.non_blocking(true, ec);
    if (!ec) closeOnExec(socket);
    handler->accepted(ec, std::move(socket));
  });
}

}  // namespace wstest::server::platform
