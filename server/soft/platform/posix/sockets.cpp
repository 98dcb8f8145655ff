#include "server/soft/platform/sockets.hpp"

#include <cerrno>
#include <limits>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace wstest::server::platform {

// Reusing the address is what lets a restart bind while the old connections linger in
// TIME_WAIT; a socket that listens still keeps it for itself.
void claimAddress(tcp::acceptor& acceptor) {
  error_code ignored;
  acceptor.set_option(tcp::acceptor::reuse_address(true), ignored);
}

void setKeepAlive(tcp::socket& socket, std::chrono::seconds period) {
  const int fd = socket.native_handle();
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

bool transientAcceptError(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case EPROTO:
    case EPERM: case EINTR: case EAGAIN: case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN:
    case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH: case ETIMEDOUT: case ECONNRESET:
#if defined(ENONET)
    case ENONET:
#endif
      return true;
    default:
      return false;
  }
}

error_code shareListeningSocket(tcp::acceptor& listening, tcp::acceptor& copy) {
  const int fd = ::fcntl(listening.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return {errno, boost::system::system_category()};
  error_code ec;
  copy.assign(listening.local_endpoint().protocol(), fd, ec);
  if (ec) ::close(fd);
  return ec;
}

result<std::size_t> receiveNow(tcp::socket& socket, asio::mutable_buffer buffer) {
  for (;;) {
    // MSG_DONTWAIT rather than the socket's mode: one call, and no mode to set per connection.
    const ssize_t n = ::recv(socket.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return error_code(asio::error::would_block);
    return error_code(errno, boost::system::system_category());
  }
}

DescriptorReserve::DescriptorReserve() : start_(std::numeric_limits<int>::max()) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY &&
      lim.rlim_cur <= static_cast<rlim_t>(std::numeric_limits<int>::max())) {
    start_ = static_cast<int>(lim.rlim_cur) - kSize;
  }
}

bool DescriptorReserve::comesNear(tcp::socket& socket) const {
  // The lowest free number is what a new descriptor gets: within 64 of the reserve, a few more
  // accepts could reach it.
  return socket.native_handle() >= start_ - 64;
}

bool DescriptorReserve::roomBelow(tcp::acceptor& anyOpen) const {
  const int probe = ::fcntl(anyOpen.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (probe < 0) return false;
  ::close(probe);
  return probe < start_;
}

}  // namespace wstest::server::platform
