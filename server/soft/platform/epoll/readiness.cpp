#include "server/soft/platform/readiness.hpp"

#include <cerrno>
#include <utility>

#include <sys/socket.h>

#include <boost/asio/error.hpp>

// The waits are the loop's own (loop.hpp). The accept is accept4(), which makes the socket
// non-blocking from the start; the socket is adopted as the only descriptor of its connection,
// so that its close alone takes it out of the epoll set.

namespace wstest::server::platform {
namespace {

// The next connection on the listening descriptor, or an error (would_block when none waits).
// A connection that its client gave up on while it waited is passed over.
result<int> acceptNow(int listening) {
  for (;;) {
    const int fd = ::accept4(listening, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return error_code(asio::error::would_block);
    return error_code(errno, boost::system::system_category());
  }
}

// Gives the outcome of an accept to its handler, as a socket of `target`.
void deliver(IoContext& target, result<int> fd, AcceptHandler& handler) {
  Socket socket(target);
  if (!fd) return handler.accepted(fd.error(), std::move(socket));
  target.adoptAccepted(socket, *fd);
  handler.accepted(error_code(), std::move(socket));
}

// The wait for the next connection: every connection is taken on a report of the system.
class Accepting final : public ReadyHandler {
 public:
  Accepting(Acceptor& acceptor, IoContext& target, std::unique_ptr<AcceptHandler> handler)
      : acceptor_(acceptor), target_(target), handler_(std::move(handler)) {}

  void ready(const error_code& ec) override {
    if (ec) return handler_->accepted(ec, Socket(target_));
    const result<int> fd = acceptNow(acceptor_.native_handle());
    if (!fd && fd.error() == asio::error::would_block) {
      // Another io thread, woken for the same connection, took it.
      return wait(acceptor_, target_, std::move(handler_));
    }
    deliver(target_, fd, *handler_);
  }

  static void wait(Acceptor& acceptor, IoContext& target, std::unique_ptr<AcceptHandler> handler) {
    acceptor.get_executor().context().awaitReadable(
        acceptor, /*knownEmpty=*/true,
        std::make_unique<Accepting>(acceptor, target, std::move(handler)));
  }

 private:
  Acceptor& acceptor_;
  IoContext& target_;
  std::unique_ptr<AcceptHandler> handler_;
};

}  // namespace

void awaitReadable(Socket& socket, bool knownEmpty, std::unique_ptr<ReadyHandler> handler) {
  socket.get_executor().context().awaitReadable(socket, knownEmpty, std::move(handler));
}

void awaitWritable(Socket& socket, std::unique_ptr<ReadyHandler> handler) {
  socket.get_executor().context().awaitWritable(socket, std::move(handler));
}

void acceptConnection(Acceptor& acceptor, IoContext& target,
                      std::unique_ptr<AcceptHandler> handler) {
  // The listening descriptor is level-triggered (loop.cpp): the wait is reported at once while
  // a connection waits, so the accept is tried only when the system says there is one.
  Accepting::wait(acceptor, target, std::move(handler));
}

}  // namespace wstest::server::platform
