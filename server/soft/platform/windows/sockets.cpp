#include "server/soft/platform/sockets.hpp"

#include <limits>

#include <winsock2.h>
#include <mstcpip.h>
#include <windows.h>

namespace wstest::server::platform {

void setKeepAlive(Socket& socket, std::chrono::seconds period) {
  tcp_keepalive values{};
  values.onoff = 1;
  values.keepalivetime = static_cast<ULONG>(period.count() * 1000);
  values.keepaliveinterval = values.keepalivetime;
  DWORD returned = 0;
  ::WSAIoctl(socket.native_handle(), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0,
             &returned, nullptr, nullptr);
}

bool transientAcceptError(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case WSAEMFILE: case WSAENOBUFS: case WSAECONNABORTED: case WSAECONNRESET: case WSAEINTR:
    case WSAEWOULDBLOCK: case WSAENETDOWN: case WSAEHOSTUNREACH: case WSAENETUNREACH:
    case WSAETIMEDOUT: case WSAEHOSTDOWN: case ERROR_NETNAME_DELETED:
    case ERROR_NOT_ENOUGH_MEMORY: case ERROR_OUTOFMEMORY:
      return true;
    default:
      return false;
  }
}

error_code shareListeningSocket(Acceptor& listening, Acceptor& copy) {
  WSAPROTOCOL_INFOW info{};
  if (::WSADuplicateSocketW(listening.native_handle(), ::GetCurrentProcessId(), &info) != 0) {
    return {::WSAGetLastError(), boost::system::system_category()};
  }
  const SOCKET s = ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info,
                                0, WSA_FLAG_OVERLAPPED);
  if (s == INVALID_SOCKET) return {::WSAGetLastError(), boost::system::system_category()};
  error_code ec;
  copy.assign(listening.local_endpoint().protocol(), s, ec);
  if (ec) ::closesocket(s);
  return ec;
}

// Asio's Windows sockets wait in the kernel unless set not to: the first such read sets the
// socket's mode once, and a read then gives would_block instead of waiting.
result<std::size_t> receiveNow(Socket& socket, asio::mutable_buffer buffer) {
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
