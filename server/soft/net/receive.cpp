#include "server/soft/net/receive.hpp"

#include <array>

namespace wstest::server::net {

asio::mutable_buffer threadReceiveBuffer() {
  thread_local std::array<char, 64 * 1024> buffer;
  return asio::buffer(buffer);
}

}  // namespace wstest::server::net
