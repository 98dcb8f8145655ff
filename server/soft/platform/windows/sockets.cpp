#include "server/soft/platform/sockets.hpp"

#include <limits>

#include <winsock2.h>
#include <windows.h>
#include <mstcpip.h>

namespace wstest::server::platform {

// On Windows reusing an address lets a second program bind a port another listens on, and
// both would take connections: the address is claimed exclusively instead, so that a second
// service fails as on POSIX. (Windows lets a restart bind while old connections close.)
void claimAddress(Acceptor& acceptor) {
  const BOOL on = TRUE;
  ::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
               reinterpret_cast<const char*>(&on), sizeof on);
}

// Whether Windows gives an accepted socket its listening socket's keep-alive is not said: each
// accepted socket is set up itself.
void setUpListening(Acceptor&, std::chrono::seconds) {}

void setUpAccepted(Socket& socket, std::chrono::seconds period) {
  tcp_keepalive values{};
  values.onoff = 1;
  values.keepalivetime = static_cast<ULONG>(period.count() * 1000);
  values.keepaliveinterval = values.keepalivetime;
  DWORD returned = 0;
  ::WSAIoctl(socket.native_handle(), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0,
             &returned, nullptr, nullptr);
  // Each reply leaves at once, without waiting for the client to acknowledge the one before.
  const BOOL on = TRUE;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
               sizeof on);
}

void closeOnExec(Socket&) {}

bool transientAcceptError(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    // Laid out by hand: the codes as one list.
    // clang-format off
    case WSAEMFILE: case WSAENOBUFS: case WSAECONNABORTED: case WSAECONNRESET: case WSAEINTR:
    case WSAEWOULDBLOCK: case WSAENETDOWN: case WSAEHOSTUNREACH: case WSAENETUNREACH:
    case WSAETIMEDOUT: case WSAEHOSTDOWN: case ERROR_NETNAME_DELETED:
    case ERROR_NOT_ENOUGH_MEMORY: case ERROR_OUTOFMEMORY:
      // clang-format on
      return true;
    default: return false;
  }
}

error_code shareListeningSocket(Acceptor&, Acceptor&) {
  return asio::error::operation_not_supported;
}

// Asio's Windows sockets wait in the kernel unless set not to: the first such read sets the
// socket's mode once, and a read then gives would_block instead of waiting.
result<std::size_t> receiveNow(Socket& socket, asio::mutable_buffer buffer, bool* knownEmpty) {
  if (knownEmpty != nullptr) *knownEmpty = false;  // not told here
  error_code ec;
  if (!socket.non_blocking()) socket.non_blocking(true, ec);
  if (ec) return ec;
  const std::size_t n = socket.receive(buffer, 0, ec);
  if (ec == asio::error::eof) return std::size_t{0};
  if (ec) return ec;
  return n;
}

result<std::size_t> sendNow(Socket& socket, std::span<const asio::const_buffer> buffers) {
  error_code ec;
  if (!socket.non_blocking()) socket.non_blocking(true, ec);
  if (ec) return ec;
  const std::size_t n = socket.send(buffers, 0, ec);
  if (ec) return ec;
  return n;
}

// Windows limits neither sockets nor files by a descriptor count the service could raise.
DescriptorReserve::DescriptorReserve() : start_(std::numeric_limits<int>::max()) {}
bool DescriptorReserve::comesNear(Socket&) const { return false; }
bool DescriptorReserve::roomBelow(Acceptor&) const { return true; }

}  // namespace wstest::server::platform
