#include "server/soft/net/receive.hpp"

#include <array>

namespace wstest::server::net {
namespace {

// The socket the calling thread knows empty, while a KnownEmpty says so.
thread_local std::optional<Socket::native_handle_type> tKnownEmpty;

}  // namespace

asio::mutable_buffer threadReceiveBuffer() {
  thread_local std::array<char, 64 * 1024> buffer;
  return asio::buffer(buffer);
}

KnownEmpty::KnownEmpty(Socket& socket) : previous_(tKnownEmpty) {
  tKnownEmpty = socket.native_handle();
}

KnownEmpty::~KnownEmpty() { tKnownEmpty = previous_; }

bool KnownEmpty::holds(Socket& socket) {
  return tKnownEmpty && socket.is_open() && *tKnownEmpty == socket.native_handle();
}

}  // namespace wstest::server::net
