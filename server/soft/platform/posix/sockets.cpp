#include "server/soft/platform/sockets.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace wstest::server::platform {
namespace {

// A send to a client that went away fails instead of ending the process. Where the flag is
// missing (macOS), Asio has set the socket's own option to the same end.
#if defined(MSG_NOSIGNAL)
constexpr int kNoSignal = MSG_NOSIGNAL;
#else
constexpr int kNoSignal = 0;
#endif

constexpr std::size_t kMaxSendPieces = 16;  // of one call

}  // namespace

// Reusing the address is what lets a restart bind while the old connections linger in
// TIME_WAIT; a socket that listens still keeps it for itself.
void claimAddress(Acceptor& acceptor) {
  error_code ignored;
  acceptor.set_option(Acceptor::reuse_address(true), ignored);
}

namespace {

// SO_KEEPALIVE starts the probes at all; TCP_KEEPIDLE makes the first one come after `period`
// of quiet rather than the system's two hours; TCP_KEEPINTVL spaces the rest by `period` too,
// so that a client gone without a word is given up after about ten periods.
void setKeepAlive(int fd, std::chrono::seconds period) {
  const int on = 1;
  const int seconds = static_cast<int>(period.count());
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
#if defined(TCP_KEEPIDLE)
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
#elif defined(TCP_KEEPALIVE)  // the same option under its older name (macOS)
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPALIVE, &seconds, sizeof seconds);
#endif
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

// TCP_NODELAY: a reply leaves at once. Without it a reply sent while the one before it is not
// yet acknowledged (the second of two pipelined requests, a message after the 101 reply) waits
// for that acknowledgement, which the client delays by up to 40 ms or more.
void setNoDelay(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Linux makes an accepted socket as a copy of its listening socket, these options with it.
#if defined(__linux__)
constexpr bool kAcceptedKeepOptions = true;
#else
constexpr bool kAcceptedKeepOptions = false;
#endif

}  // namespace

void setUpListening(Acceptor& listening, std::chrono::seconds period) {
  if (!kAcceptedKeepOptions) return;
  setKeepAlive(listening.native_handle(), period);
  setNoDelay(listening.native_handle());
#if defined(TCP_INQ)
  // Each receive of an accepted connection then says how much is still to read, the end of the
  // client's side counting as a byte.
  const int on = 1;
  ::setsockopt(listening.native_handle(), IPPROTO_TCP, TCP_INQ, &on, sizeof on);
#endif
}

void setUpAccepted(Socket& socket, std::chrono::seconds period) {
  if (kAcceptedKeepOptions) return;
  setKeepAlive(socket.native_handle(), period);
  setNoDelay(socket.native_handle());
}

void closeOnExec(Socket& socket) { ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC); }

bool transientAcceptError(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    // Laid out by hand: the codes as one list.
    // clang-format off
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case EPROTO:
    case EPERM: case EINTR: case EAGAIN: case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN:
    case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH: case ETIMEDOUT: case ECONNRESET:
      // clang-format on
#if defined(ENONET)
    case ENONET:
#endif
      return true;
    default: return false;
  }
}

error_code shareListeningSocket(Acceptor& listening, Acceptor& copy) {
  const int fd = ::fcntl(listening.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return {errno, boost::system::system_category()};
  error_code ec;
  copy.assign(listening.local_endpoint().protocol(), fd, ec);
  if (ec) ::close(fd);
  return ec;
}

result<std::size_t> receiveNow(Socket& socket, asio::mutable_buffer buffer, bool* knownEmpty) {
  const int fd = socket.native_handle();
  if (knownEmpty != nullptr) *knownEmpty = false;
#if defined(TCP_INQ)
  // recvmsg only where the receive is to say whether it left the socket empty: see
  // bench/README.md, "recv() and send() for one buffer".
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  iovec piece{buffer.data(), buffer.size()};
  msghdr msg{};
  msg.msg_iov = &piece;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const bool counted = knownEmpty != nullptr;
#endif
  for (;;) {
    // MSG_DONTWAIT rather than the socket's mode: one call, and no mode to set per connection.
#if defined(TCP_INQ)
    const ssize_t n = counted ? ::recvmsg(fd, &msg, MSG_DONTWAIT)
                              : ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
#else
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
#endif
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return error_code(asio::error::would_block);
    }
    if (n < 0) return error_code(errno, boost::system::system_category());
#if defined(TCP_INQ)
    for (cmsghdr* c = counted ? CMSG_FIRSTHDR(&msg) : nullptr; c != nullptr;
         c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_TCP && c->cmsg_type == TCP_CM_INQ) {
        int left = 0;
        std::memcpy(&left, CMSG_DATA(c), sizeof left);
        *knownEmpty = left == 0;
      }
    }
#endif
    return static_cast<std::size_t>(n);
  }
}

namespace {

// One call's worth of `buffers`: what the socket takes of them, or an error.
result<std::size_t> sendOnce(int fd, std::span<const asio::const_buffer> buffers) {
  iovec pieces[kMaxSendPieces];
  std::size_t count = 0;
  for (const asio::const_buffer& b : buffers.first(std::min(buffers.size(), kMaxSendPieces))) {
    pieces[count++] = {const_cast<void*>(b.data()), b.size()};
  }
  msghdr msg{};
  msg.msg_iov = pieces;
  msg.msg_iovlen = count;
  for (;;) {
    // One piece (a reply, most often) goes by send(), the cheaper call: see bench/README.md,
    // "recv() and send() for one buffer".
    constexpr int kFlags = MSG_DONTWAIT | kNoSignal;
    const ssize_t n = count == 1 ? ::send(fd, pieces[0].iov_base, pieces[0].iov_len, kFlags)
                                 : ::sendmsg(fd, &msg, kFlags);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return error_code(asio::error::would_block);
    return error_code(errno, boost::system::system_category());
  }
}

}  // namespace

// A call takes at most kMaxSendPieces pieces: while the socket takes all of them, the next ones
// go at once, so that a count short of the whole means the socket is full (and the wait for
// room that follows is woken when it has some again).
result<std::size_t> sendNow(Socket& socket, std::span<const asio::const_buffer> buffers) {
  std::size_t sent = 0;
  for (;;) {
    const std::span<const asio::const_buffer> batch =
        buffers.first(std::min(buffers.size(), kMaxSendPieces));
    const result<std::size_t> n = sendOnce(socket.native_handle(), batch);
    if (!n) {
      if (sent > 0 && n.error() == asio::error::would_block) return sent;
      return n;
    }
    sent += *n;
    std::size_t offered = 0;
    for (const asio::const_buffer& b : batch) offered += b.size();
    buffers = buffers.subspan(batch.size());
    if (*n < offered || buffers.empty()) return sent;
  }
}

DescriptorReserve::DescriptorReserve() : start_(std::numeric_limits<int>::max()) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY &&
      lim.rlim_cur <= static_cast<rlim_t>(std::numeric_limits<int>::max())) {
    start_ = static_cast<int>(lim.rlim_cur) - kSize;
  }
}

bool DescriptorReserve::comesNear(Socket& socket) const {
  // The lowest free number is what a new descriptor gets: within 64 of the reserve, a few more
  // accepts could reach it.
  return socket.native_handle() >= start_ - 64;
}

bool DescriptorReserve::roomBelow(Acceptor& anyOpen) const {
  const int probe = ::fcntl(anyOpen.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (probe < 0) return false;
  ::close(probe);
  return probe < start_;
}

}  // namespace wstest::server::platform
