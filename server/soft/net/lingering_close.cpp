#include "server/soft/net/lingering_close.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "server/soft/platform/io.hpp"
#include "server/soft/platform/sockets.hpp"

namespace wstest::server::net {
namespace {

// Where discarded input goes: one buffer per thread, since what lands in it is never read,
// and a closing connection, however long it lingers, then holds no buffer of its own.
asio::mutable_buffer sink() {
  thread_local std::array<char, 16 * 1024> buffer;
  return asio::buffer(buffer);
}

enum class Drain { closed, waiting };

// Discards what has arrived, without waiting, until `taken` reaches `stop` (at most the byte
// limit). `closed`: the client has ended its side, the connection failed, or the byte limit
// is reached; `waiting`: the client may still send.
Drain drainArrived(Socket& socket, std::size_t& taken, std::size_t stop,
                   std::size_t maxBytes) {
  const asio::mutable_buffer buf = sink();
  while (taken < stop) {
    const result<std::size_t> n = platform::receiveNow(socket, buf);
    if (!n) return n.error() == asio::error::would_block ? Drain::waiting : Drain::closed;
    if (*n == 0) return Drain::closed;
    taken += *n;
  }
  return taken >= maxBytes ? Drain::closed : Drain::waiting;
}

asio::awaitable<void> discardThenClose(Socket socket, LingerLimits limits,
                                       std::size_t total) {
  using namespace asio::experimental::awaitable_operators;
  using Clock = std::chrono::steady_clock;
  // A client still sending keeps the connection for as long as it sends (a slow machine
  // may need well over the quiet time for a few MiB), up to the byte and time limits.
  const auto end = Clock::now() + limits.total;
  asio::steady_timer deadline(co_await asio::this_coro::executor);
  while (total < limits.maxBytes) {
    // Checked here, not only by the timer: while input keeps arriving each read completes at
    // once, before an expired timer's wait is ever seen.
    if (Clock::now() >= end) break;
    deadline.expires_at(std::min(end, Clock::now() + limits.quiet));
    auto done = co_await (socket.async_read_some(sink(), kNoThrow) ||
                          deadline.async_wait(kNoThrow));
    if (done.index() != 0) break;
    const auto [ec, n] = std::get<0>(done);
    if (ec) break;
    total += n;
  }
  error_code ignored;
  socket.close(ignored);
}

}  // namespace

void lingeringClose(Socket socket, LingerLimits limits) noexcept {
  error_code ec;
  socket.shutdown(Socket::shutdown_send, ec);
  // Most clients have ended their side by now, or do so as soon as they see the end of the
  // stream: take what is there first, and a connection that is through needs no coroutine,
  // timer or buffer. A client still sending after a few reads is left to the limits.
  std::size_t taken = 0;
  const std::size_t stop = std::min<std::size_t>(limits.maxBytes, 64 * 1024);
  if (ec || drainArrived(socket, taken, stop, limits.maxBytes) == Drain::closed) {
    socket.close(ec);
    return;
  }
  // A stopped io_context is being shut down with the service (its connections are destroyed
  // with it): a coroutine spawned into it now would never run, nor ever be freed.
  if (socket.get_executor().context().stopped()) {
    socket.close(ec);
    return;
  }
  try {
    // The socket's own executor is enough: each io_context runs on one thread, so the read
    // and the deadline never complete at the same time, and the thread's sink takes one
    // read at a time.
    const auto ex = socket.get_executor();
    asio::co_spawn(ex, discardThenClose(std::move(socket), limits, taken), asio::detached);
  } catch (...) {
    socket.close(ec);
  }
}

}  // namespace wstest::server::net
