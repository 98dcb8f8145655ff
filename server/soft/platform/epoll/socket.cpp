/*
 * Holds each descriptor as one heap-allocated Registration, null while the object is closed.
 * assign() creates the record; close(), which the destructor and move assignment also run,
 * withdraws it from the loop before freeing it. The calls go straight to the system and put errno
 * in an error_code, and overloads without that parameter call those with it and throw. A listening
 * socket is opened or assigned, then bound, then listens; its record is marked as listening on the
 * way.
 */
#include "server/soft/platform/epoll/socket.hpp"

#include <cerrno>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "server/soft/platform/epoll/registration.hpp"

namespace wstest::server::platform {
namespace {

using error_code = boost::system::error_code;

// Reads errno, so it must run before any other call can overwrite it.
error_code lastError() { return {errno, boost::system::system_category()}; }

}  // namespace

// The old descriptor is closed while loop_ still names the loop that holds its record; only then
// are both members replaced. Without the self check, assigning an object to itself would close its
// descriptor.
Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  if (this != &other) {
    error_code ignored;
    close(ignored);
    loop_ = other.loop_;
    reg_ = std::exchange(other.reg_, nullptr);
  }
  return *this;
}

Descriptor::~Descriptor() {
  error_code ignored;
  close(ignored);
}

// With -1 for a closed object, the system calls below fail with EBADF and report it through their
// usual error path.
Descriptor::native_handle_type Descriptor::native_handle() const noexcept {
  return reg_ != nullptr ? reg_->fd : -1;
}

// On already_open, `fd` is not taken and stays the caller's. Nothing is registered with epoll
// here: the record's events stay 0 until the first wait.
void Descriptor::assign(const tcp&, native_handle_type fd, error_code& ec) {
  if (reg_ != nullptr) {
    ec = boost::asio::error::already_open;
    return;
  }
  reg_ = new Registration(fd);
  ec = {};
}

void Descriptor::assign(const tcp& protocol, native_handle_type fd) {
  error_code ec;
  assign(protocol, fd, ec);
  if (ec) throw boost::system::system_error(ec, "assign");
}

void Descriptor::close(error_code& ec) {
  ec = {};
  if (reg_ == nullptr) return;
  // reg_ is cleared first, so the object already counts as closed while the loop lets go of the
  // record. The release comes before ::close because the system may give the same number to a new
  // descriptor at once.
  Registration* const r = std::exchange(reg_, nullptr);
  loop_->release(*r);
  // The descriptor is gone whatever close says (EINTR included): never closed twice.
  if (::close(r->fd) != 0 && errno != EINTR) ec = lastError();
  delete r;
}

void Descriptor::close() {
  error_code ec;
  close(ec);
  if (ec) throw boost::system::system_error(ec, "close");
}

void Descriptor::markListening() noexcept {
  if (reg_ != nullptr) reg_->listening = true;
}

void StreamSocket::shutdown(shutdown_type what, error_code& ec) {
  const int how = what == shutdown_receive ? SHUT_RD : what == shutdown_send ? SHUT_WR : SHUT_RDWR;
  ec = ::shutdown(native_handle(), how) == 0 ? error_code() : lastError();
}

ListeningSocket::ListeningSocket(EventLoop& loop, const tcp::endpoint& at) : Descriptor(loop) {
  // The address option counts at bind, so it is set before it. If a step throws, the base's
  // destructor closes what was opened.
  open(at.protocol());
  set_option(reuse_address(true));
  bind(at);
  listen();
}

void ListeningSocket::open(const tcp& protocol, error_code& ec) {
  if (is_open()) {
    ec = boost::asio::error::already_open;
    return;
  }
  const int fd =
      ::socket(protocol.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) {
    ec = lastError();
    return;
  }
  protocol_ = protocol;
  Descriptor::assign(protocol, fd, ec);
  markListening();
}

void ListeningSocket::open(const tcp& protocol) {
  error_code ec;
  open(protocol, ec);
  throwIf(ec, "socket");
}

void ListeningSocket::assign(const tcp& protocol, native_handle_type fd, error_code& ec) {
  // Accepts must not wait: the descriptor is made non-blocking (its socket with it, for every
  // descriptor of it).
  int on = 1;
  if (::ioctl(fd, FIONBIO, &on) != 0) {
    ec = lastError();
    return;
  }
  // protocol_ changes only once the descriptor is taken, so a refused one leaves the open socket's
  // protocol as it was.
  Descriptor::assign(protocol, fd, ec);
  if (ec) return;
  protocol_ = protocol;
  markListening();
}

void ListeningSocket::assign(const tcp& protocol, native_handle_type fd) {
  error_code ec;
  assign(protocol, fd, ec);
  throwIf(ec, "assign");
}

void ListeningSocket::bind(const tcp::endpoint& at, error_code& ec) {
  ec = ::bind(native_handle(), at.data(), static_cast<socklen_t>(at.size())) == 0 ? error_code()
                                                                                  : lastError();
}

void ListeningSocket::bind(const tcp::endpoint& at) {
  error_code ec;
  bind(at, ec);
  throwIf(ec, "bind");
}

void ListeningSocket::listen(int backlog, error_code& ec) {
  ec = ::listen(native_handle(), backlog) == 0 ? error_code() : lastError();
}

void ListeningSocket::listen(int backlog) {
  error_code ec;
  listen(backlog, ec);
  throwIf(ec, "listen");
}

ListeningSocket::tcp::endpoint ListeningSocket::local_endpoint(error_code& ec) const {
  tcp::endpoint at;
  // Goes in as the room available and comes back as the address's length (16 bytes for IPv4, 28
  // for IPv6 on Linux), to which the endpoint is then cut.
  auto size = static_cast<socklen_t>(at.capacity());
  if (::getsockname(native_handle(), at.data(), &size) != 0) {
    ec = lastError();
    return {};
  }
  at.resize(size);
  ec = {};
  return at;
}

ListeningSocket::tcp::endpoint ListeningSocket::local_endpoint() const {
  error_code ec;
  const tcp::endpoint at = local_endpoint(ec);
  throwIf(ec, "getsockname");
  return at;
}

void ListeningSocket::setOption(int level, int name, const void* data, std::size_t size,
                                error_code& ec) {
  ec = ::setsockopt(native_handle(), level, name, data, static_cast<socklen_t>(size)) == 0
           ? error_code()
           : lastError();
}

void ListeningSocket::accept(StreamSocket& peer) {
  for (;;) {
    const int fd = ::accept4(native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return peer.assign(protocol_, fd);
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) throwIf(lastError(), "accept");
    // The listening descriptor is non-blocking, so the waiting is done here, without a timeout.
    // poll's result is not needed: the next accept4 decides.
    pollfd p{native_handle(), POLLIN, 0};
    ::poll(&p, 1, -1);
  }
}

void ListeningSocket::throwIf(const error_code& ec, const char* what) {
  if (ec) throw boost::system::system_error(ec, what);
}

}  // namespace wstest::server::platform
