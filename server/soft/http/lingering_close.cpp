#include "server/soft/http/lingering_close.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "server/soft/http/io.hpp"

namespace wstest::server {
namespace {

asio::awaitable<void> discardThenClose(tcp::socket socket, LingerLimits limits) {
  using namespace asio::experimental::awaitable_operators;
  using clock = std::chrono::steady_clock;
  // A client still sending keeps the connection for as long as it sends (a slow machine
  // may need well over the quiet time for a few MiB), up to the byte and time limits.
  const auto end = clock::now() + limits.total;
  asio::steady_timer deadline(co_await asio::this_coro::executor);
  std::array<char, 16 * 1024> sink;
  for (std::size_t total = 0; total < limits.maxBytes;) {
    // Checked here, not only by the timer: while input keeps arriving each read completes at
    // once, before an expired timer's wait is ever seen.
    if (clock::now() >= end) break;
    deadline.expires_at(std::min(end, clock::now() + limits.quiet));
    auto done = co_await (socket.async_read_some(asio::buffer(sink), kNoThrow) ||
                          deadline.async_wait(kNoThrow));
    if (done.index() != 0) break;
    const auto [ec, n] = std::get<0>(done);
    if (ec) break;
    total += n;
  }
  boost::system::error_code ignored;
  socket.close(ignored);
}

}  // namespace

void lingeringClose(tcp::socket socket, LingerLimits limits) noexcept {
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  // A stopped io_context is being shut down with the service (its connections are destroyed
  // with it): a coroutine spawned into it now would never run, nor ever be freed.
  const auto* io = socket.get_executor().target<asio::io_context::executor_type>();
  if (ec || (io != nullptr && io->context().stopped())) {
    socket.close(ec);
    return;
  }
  try {
    // A strand of its own: the read and the deadline may complete on different threads.
    auto strand = asio::make_strand(socket.get_executor());
    asio::co_spawn(strand, discardThenClose(std::move(socket), limits), asio::detached);
  } catch (...) {
    socket.close(ec);
  }
}

}  // namespace wstest::server
