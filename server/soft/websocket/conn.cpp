#include "server/soft/websocket/conn.hpp"

#include <array>
#include <chrono>
#include <limits>
#include <span>
#include <utility>

#include <boost/asio/write.hpp>

#include "server/soft/net/lingering_close.hpp"
#include "server/soft/platform/sockets.hpp"

namespace wstest::server::websocket {

namespace {

// How long a closed connection may wait for the client to close its side.
constexpr net::LingerLimits kLinger{.maxBytes = std::numeric_limits<std::size_t>::max(),
                               .quiet = std::chrono::seconds{30},
                               .total = std::chrono::seconds{30}};

}  // namespace

Conn::Conn(tcp::socket socket, net::ReceiveBudget& budget, std::uint64_t maxMessage)
    : socket_(std::move(socket)), reader_(maxMessage), budget_(&budget) {}

Conn::Conn(Conn&& other) noexcept
    : socket_(std::move(other.socket_)),
      reader_(std::move(other.reader_)),
      buffered_(std::move(other.buffered_)),
      budget_(other.budget_),
      accounted_(std::exchange(other.accounted_, 0)) {}

Conn::~Conn() {
  close();
  releaseBudget();
}

void Conn::close() noexcept {
  if (!socket_.is_open()) return;
  net::lingeringClose(std::move(socket_), kLinger);
}

bool Conn::account() {
  const std::size_t now = reader_.buffered();
  if (now <= accounted_) return true;
  if (!budget_->take(now - accounted_)) return false;
  accounted_ = now;
  return true;
}

void Conn::releaseBudget() {
  budget_->give(accounted_);
  accounted_ = 0;
}

std::string Conn::describe(const error_code& ec) const {
  std::string text = ec.message();
  if (closedByPeer(ec) && !reader_.closeReason().empty()) {
    text += ": ";
    text += reader_.closeReason();
  }
  return text;
}

asio::awaitable<error_code> Conn::writeAll(std::string_view bytes) {
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes), kNoThrow);
  co_return ec;
}

namespace {

// Where one wake-up's read lands before its bytes are appended to the connection's own
// buffer: one per thread, so that an idle connection holds none and a connection's buffer
// grows only by the bytes that came.
std::span<char> readScratch() {
  thread_local std::array<char, 64 * 1024> scratch;
  return scratch;
}

}  // namespace

asio::awaitable<result<Message>> Conn::readMessage() {
  for (;;) {
    std::size_t used = 0;
    const auto event = reader_.feed(buffered_, used);
    buffered_.erase(0, used);
    switch (event) {
      case MessageReader::Event::message: {
        Message m{reader_.messageType(), std::move(reader_.message())};
        releaseBudget();
        co_return m;
      }
      case MessageReader::Event::ping: {
        const std::string& payload = reader_.controlPayload();
        if (error_code ec = co_await writeAll(frameHeader(true, kPong, payload.size()) + payload)) {
          co_return ec;
        }
        continue;
      }
      case MessageReader::Event::close:
        // The answer is a courtesy; the read ends with the client's code either way.
        co_await writeAll(closeFrame(reader_.closeCode()));
        co_return closedWith(reader_.closeCode());
      case MessageReader::Event::violation:
        co_await writeAll(closeFrame(reader_.problemCloseCode()));
        co_return reader_.problem();
      case MessageReader::Event::need_more:
        break;
    }
    if (!account()) {
      co_await writeAll(closeFrame(kCloseMessageTooBig));
      co_return make_error_code(Error::message_too_big);
    }
    // Wait for the client first, then take what has arrived: an idle connection holds no
    // buffer, and a buffer grows only with the bytes that came.
    auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, kNoThrow);
    if (!ec) {
      // Never waits: a wake-up without data must not block the thread.
      const std::span<char> scratch = readScratch();
      const result<std::size_t> n =
          platform::receiveNow(socket_, asio::buffer(scratch.data(), scratch.size()));
      if (!n && n.error() == asio::error::would_block) continue;  // spurious
      if (!n) {
        ec = n.error();
      } else if (*n == 0) {
        ec = asio::error::eof;
      } else {
        buffered_.append(scratch.data(), *n);
      }
    }
    if (ec == asio::error::eof) {
      ec = reader_.atBoundary() ? Error::end_of_stream : Error::unexpected_eof;
    }
    if (ec) co_return ec;
  }
}

asio::awaitable<error_code> Conn::writeMessage(int messageType, std::string_view data) {
  if (messageType != kTextMessage && messageType != kBinaryMessage) {
    co_return unknownMessageType(messageType);
  }
  auto opcode = static_cast<std::uint8_t>(messageType);
  do {
    const std::string_view part = data.substr(0, kMaxFramePayload);
    data.remove_prefix(part.size());
    const std::string header = frameHeader(data.empty(), opcode, part.size());
    const std::array<asio::const_buffer, 2> frame{asio::buffer(header), asio::buffer(part)};
    auto [ec, n] = co_await asio::async_write(socket_, frame, kNoThrow);
    if (ec) co_return ec;
    opcode = kContinuation;
  } while (!data.empty());
  co_return error_code{};
}

}  // namespace wstest::server::websocket
