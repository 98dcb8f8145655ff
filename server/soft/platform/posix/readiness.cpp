#include "server/soft/platform/readiness.hpp"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/reactive_socket_service.hpp>
#include <boost/asio/detail/socket_ops.hpp>

// Asio's reactor is edge-triggered: it learns of a socket's readiness once, when it changes.
// Its portable wait therefore asks the system to report the socket afresh each time it is
// started (one epoll_ctl), since it cannot know whether the last edge was used up. The service
// often knows: the system has just said that a receive left nothing to read, not even the end
// of the client's side (receiveNow's `emptied`), or the socket has just been registered. Any
// byte that arrives after that makes a new edge, which the reactor has not collected yet as
// long as the thread has not waited for events since. Such a wait is queued on the socket with
// no call at all, through the reactor's own operation queue; everything else stays Asio's.
// The wait does no I/O of its own: what arrives is received by the one it wakes, at once, so
// that the thread's shared receive buffer is never written behind a connection's back.
//
// The same holds for the accept: Asio's accepts with accept(), then makes the socket
// non-blocking with an ioctl of its own, and, since it cannot know who else holds the
// descriptor, takes it out of the reactor's set with an epoll_ctl before closing it. Here the
// accept is accept4(), non-blocking from the start, and the socket is told so; and its close
// alone takes it out of the set, as it does for a descriptor that no other one shares.

namespace wstest::server::platform {
namespace {

namespace ad = asio::detail;
using Reactor = ad::reactor;

// The Asio object behind a socket: its service, and its state (descriptor, mode flags and the
// reactor's record of it).
struct SocketAccess : Socket {
  static auto& impl(Socket& s) { return s.*(&SocketAccess::impl_); }
  static auto& state(Socket& s) { return impl(s).get_implementation(); }
};

}  // namespace

// The same behind an acceptor, which keeps it private: named through an explicit
// instantiation, which may name any member.
using AcceptorImpl = ad::io_object_impl<ad::reactive_socket_service<tcp>, Executor>;
AcceptorImpl& acceptorImpl(Acceptor& a);
template <AcceptorImpl Acceptor::*Member>
struct AcceptorImplAccess {
  friend AcceptorImpl& acceptorImpl(Acceptor& a) { return a.*Member; }
};
template struct AcceptorImplAccess<&Acceptor::impl_>;

// A socket's service starts an operation on the reactor it holds; naming the reactor through
// the io_context instead is a lookup under the context's lock, on every wait. The service keeps
// that start to itself: named the same way.
using Service = ad::reactive_socket_service_base;
using StartOp = void (Service::*)(Service::base_implementation_type&, int, ad::reactor_op*,
                                  bool is_continuation, bool allow_speculative, bool noop);
StartOp serviceStartOp();
template <StartOp Member>
struct ServiceStartOpAccess {
  friend StartOp serviceStartOp() { return Member; }
};
template struct ServiceStartOpAccess<&Service::start_op>;

namespace {

// Starts `op` as a wait for reading on the socket or acceptor behind `impl`, on its reactor.
template <class Impl>
void startRead(Impl& impl, ad::reactor_op* op, bool allowSpeculative) {
  (impl.get_service().*serviceStartOp())(impl.get_implementation(), Reactor::read_op, op,
                                         /*is_continuation=*/false, allowSpeculative,
                                         /*noop=*/false);
}

// Set while a drained wait is queued: the reactor then tries the operation at once, and the
// operation says that nothing is there without looking. Called later, from the reactor's
// events, it reports the socket ready.
thread_local bool tQueueingDrained = false;

class ReadyOp final : public ad::reactor_op, public Recycled {
 public:
  explicit ReadyOp(std::unique_ptr<ReadyHandler> handler)
      : reactor_op(error_code(), &perform, &complete), handler_(std::move(handler)) {}

 private:
  static status perform(reactor_op*) { return tQueueingDrained ? not_done : done; }

  // `owner` is null when the io_context is destroyed with the wait still queued.
  static void complete(void* owner, ad::scheduler_operation* base, const error_code&,
                       std::size_t) {
    std::unique_ptr<ReadyOp> op(static_cast<ReadyOp*>(base));
    const std::unique_ptr<ReadyHandler> handler = std::move(op->handler_);
    const error_code ec = op->ec_;
    op.reset();  // before the handler, which may wait again
    if (owner != nullptr) handler->ready(ec);
  }

  std::unique_ptr<ReadyHandler> handler_;
};

// The next connection on the listening descriptor, or an error (would_block when none waits).
// A connection that its client gave up on while it waited is passed over, as Asio does.
result<int> acceptNow(int listening) {
  for (;;) {
#if defined(SOCK_NONBLOCK)
    const int fd = ::accept4(listening, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
#else
    int fd = ::accept(listening, nullptr, nullptr);
    if (fd >= 0) {
      int on = 1;
      ::ioctl(fd, FIONBIO, &on);
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
#endif
    if (fd >= 0) return fd;
    if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return error_code(asio::error::would_block);
    return error_code(errno, boost::system::system_category());
  }
}

class AcceptOp final : public ad::reactor_op, public Recycled {
 public:
  AcceptOp(Acceptor& acceptor, asio::io_context& target, std::unique_ptr<AcceptHandler> handler)
      : reactor_op(error_code(), &perform, &complete),
        listening_(acceptor.native_handle()),
        protocol_(acceptorImpl(acceptor).get_implementation().protocol_),
        target_(target),
        handler_(std::move(handler)) {}

 private:
  static status perform(reactor_op* base) {
    auto* op = static_cast<AcceptOp*>(base);
    const result<int> fd = acceptNow(op->listening_);
    if (!fd && fd.error() == asio::error::would_block) return not_done;
    if (fd) {
      op->fd_ = *fd;
    } else {
      op->ec_ = fd.error();
    }
    return done;
  }

  static void complete(void* owner, ad::scheduler_operation* base, const error_code&,
                       std::size_t) {
    std::unique_ptr<AcceptOp> op(static_cast<AcceptOp*>(base));
    const std::unique_ptr<AcceptHandler> handler = std::move(op->handler_);
    const int fd = std::exchange(op->fd_, -1);
    if (owner == nullptr) {  // the io_context goes, the connection with it
      if (fd >= 0) ::close(fd);
      return;
    }
    error_code failed = op->ec_;
    Socket socket(op->target_);
    if (!failed) {
      socket.assign(op->protocol_, fd, failed);  // registers it with its reactor
      if (failed) {
        ::close(fd);
      } else {
        // Non-blocking already, and its descriptor its own: see the top of this file.
        auto& state = SocketAccess::state(socket).state_;
        state |= ad::socket_ops::internal_non_blocking;
        state &= ~ad::socket_ops::possible_dup;
      }
    }
    op.reset();
    handler->accepted(failed, std::move(socket));
  }

  int listening_;
  tcp protocol_;
  asio::io_context& target_;
  std::unique_ptr<AcceptHandler> handler_;
  int fd_ = -1;
};

}  // namespace

void awaitReadable(Socket& socket, bool drained, std::unique_ptr<ReadyHandler> handler) {
  auto op = std::make_unique<ReadyOp>(std::move(handler));
  // Speculative: the reactor performs the operation before queueing it where it may, which
  // with tQueueingDrained set queues it without a call. Without, the wait asks afresh.
  tQueueingDrained = drained;
  startRead(SocketAccess::impl(socket), op.get(), /*allowSpeculative=*/drained);
  tQueueingDrained = false;
  op.release();  // the reactor's now
}

void acceptConnection(Acceptor& acceptor, asio::io_context& target,
                      std::unique_ptr<AcceptHandler> handler) {
  auto& state = acceptorImpl(acceptor).get_implementation();
  // The listening socket, like every socket Asio waits on, must not block: set once.
  error_code ec;
  if ((state.state_ & ad::socket_ops::non_blocking) == 0 &&
      !ad::socket_ops::set_internal_non_blocking(state.socket_, state.state_, true, ec)) {
    asio::post(acceptor.get_executor(), [handler = std::move(handler), ec, &target]() {
      handler->accepted(ec, Socket(target));
    });
    return;
  }
  auto op = std::make_unique<AcceptOp>(acceptor, target, std::move(handler));
  // Speculative, as Asio's own accept: a connection already waiting is taken at once.
  startRead(acceptorImpl(acceptor), op.get(), /*allowSpeculative=*/true);
  op.release();
}

}  // namespace wstest::server::platform
