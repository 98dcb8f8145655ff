#include "server/soft/net/lingering_close.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <new>
#include <utility>

#include "server/soft/net/receive.hpp"
#include "server/soft/platform/io.hpp"
#include "server/soft/platform/readiness.hpp"
#include "server/soft/platform/sockets.hpp"

namespace wstest::server::net {
namespace {

// Where discarded input goes: one buffer per thread, since what lands in it is never read,
// and a closing connection, however long it lingers, then holds no buffer of its own.
asio::mutable_buffer sink() {
  thread_local std::array<char, 16 * 1024> buffer;
  return asio::buffer(buffer);
}

enum class Discarded { closed, known_empty, more };

// Discards what has arrived, without waiting, until `taken` reaches `stop` (at most the byte
// limit). `closed`: the client has ended its side, the connection failed, or the byte limit
// is reached; `known_empty`: the client may still send, and nothing is left to discard for
// now; `more`: `stop` was reached with more perhaps still there.
Discarded discardArrived(Socket& socket, std::size_t& taken, std::size_t stop,
                         std::size_t maxBytes) {
  const asio::mutable_buffer buf = sink();
  while (taken < stop) {
    const result<std::size_t> n = platform::receiveNow(socket, buf);
    if (!n) {
      return n.error() == asio::error::would_block ? Discarded::known_empty : Discarded::closed;
    }
    if (*n == 0) return Discarded::closed;
    taken += *n;
  }
  return taken >= maxBytes ? Discarded::closed : Discarded::more;
}

// A connection whose client may still send: discards what comes until the client ends its side
// or a limit is reached, then closes. The wait for input and the timer share it.
class Lingering : public std::enable_shared_from_this<Lingering> {
 public:
  using Clock = std::chrono::steady_clock;

  Lingering(Socket socket, LingerLimits limits, std::size_t taken)
      : socket_(std::move(socket)),
        limits_(limits),
        taken_(taken),
        timer_(socket_.get_executor()),
        end_(Clock::now() + limits.total),
        lastInput_(Clock::now()) {}

  // `knownEmpty`: nothing is left to read that the next wait for events would not report.
  void start(bool knownEmpty) {
    armTimer();
    waitForInput(knownEmpty);
  }

 private:
  // A client still sending keeps the connection for as long as it sends (a slow machine may
  // need well over the quiet time for a few MiB), up to the byte and time limits.
  void waitForInput(bool knownEmpty) {
    struct Woken final : platform::ReadyHandler {
      explicit Woken(std::shared_ptr<Lingering> l) : self(std::move(l)) {}
      void ready(const error_code& ec) override {
        if (ec) return;  // closed at a limit, or the service is stopping
        const Discarded left = discardArrived(self->socket_, self->taken_, self->limits_.maxBytes,
                                              self->limits_.maxBytes);
        if (left == Discarded::closed) return self->close();
        self->lastInput_ = Clock::now();
        self->waitForInput(left == Discarded::known_empty);
      }
      std::shared_ptr<Lingering> self;
    };
    platform::awaitReadable(socket_, knownEmpty, std::make_unique<Woken>(shared_from_this()));
  }

  void armTimer() {
    timer_.expires_at(std::min(end_, lastInput_ + limits_.quiet));
    timer_.async_wait([self = shared_from_this()](const error_code& ec) {
      if (ec || !self->socket_.is_open()) return;
      const auto now = Clock::now();
      if (now >= self->end_ || now >= self->lastInput_ + self->limits_.quiet) return self->close();
      self->armTimer();  // input came meanwhile: the quiet time starts from it
    });
  }

  void close() {
    error_code ignored;
    socket_.close(ignored);  // the pending wait completes, aborted
    timer_.cancel();
  }

  Socket socket_;
  LingerLimits limits_;
  std::size_t taken_;
  Timer timer_;
  Clock::time_point end_;
  Clock::time_point lastInput_;
};

}  // namespace

void lingeringClose(Socket socket, LingerLimits limits) noexcept {
  error_code ec;
  socket.shutdown(Socket::shutdown_send, ec);
  // Many clients have ended their side by now: take what is there first, and a connection
  // that is through needs no timer or buffer. A client still sending after a few reads is left
  // to the limits. A socket the thread has just found empty is not read again: what may have
  // come since, the wait reports.
  std::size_t taken = 0;
  const std::size_t stop = std::min<std::size_t>(limits.maxBytes, 64 * 1024);
  bool knownEmpty = KnownEmpty::holds(socket);
  if (!ec && !knownEmpty) {
    const Discarded left = discardArrived(socket, taken, stop, limits.maxBytes);
    if (left == Discarded::closed) ec = asio::error::eof;
    knownEmpty = left == Discarded::known_empty;
  }
  if (ec) {
    socket.close(ec);
    return;
  }
  try {
    std::make_shared<Lingering>(std::move(socket), limits, taken)->start(knownEmpty);
  } catch (const std::bad_alloc&) {
    socket.close(ec);
  }
}

}  // namespace wstest::server::net
