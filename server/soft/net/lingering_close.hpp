#pragma once
// Lingering close: the end of a connection whose client may still be sending.
// Closing a socket that still has unread input makes the kernel reset the connection, which
// can destroy the reply still on its way to the client. So the sending side is shut down at
// once (the client sees the end of the stream right after the reply), what the client still
// sends is read and discarded, and the socket is closed when the client closes, or when one
// of the limits is reached.

#include <chrono>
#include <cstddef>

#include "server/soft/platform/io.hpp"

namespace wstest::server::net {

struct LingerLimits {
  std::size_t maxBytes;                       // discarded in all
  std::chrono::steady_clock::duration quiet;  // without any input from the client
  std::chrono::steady_clock::duration total;  // since the close began
};

// Returns at once; the rest runs on the socket's executor.
void lingeringClose(Socket socket, LingerLimits limits) noexcept;

}  // namespace wstest::server::net
