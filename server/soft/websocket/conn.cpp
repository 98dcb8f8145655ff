#include "server/soft/websocket/conn.hpp"

#include <array>
#include <chrono>
#include <limits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "server/soft/lingering_close.hpp"

namespace wstest::server::websocket {

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// How long a closed connection may wait for the client to close its side.
constexpr LingerLimits kLinger{.maxBytes = std::numeric_limits<std::size_t>::max(),
                               .quiet = std::chrono::seconds{30},
                               .total = std::chrono::seconds{30}};

}  // namespace

Conn::Conn(tcp::socket socket) : socket_(std::move(socket)) {}

Conn::~Conn() { Close(); }

void Conn::Close() noexcept {
  if (!socket_.is_open()) return;
  lingeringClose(std::move(socket_), kLinger);
}

asio::awaitable<Err> Conn::writeAll(std::string_view bytes) {
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes), use_tuple);
  if (ec) co_return Err(ec.message());
  co_return Err{};
}

asio::awaitable<ReadResult> Conn::ReadMessage() {
  constexpr std::size_t kChunk = 16 * 1024;
  for (;;) {
    std::size_t used = 0;
    const auto event = reader_.feed(buffered_, used);
    buffered_.erase(0, used);
    switch (event) {
      case MessageReader::Event::Message: {
        ReadResult r;
        r.messageType = reader_.messageType();
        r.data = std::move(reader_.message());
        co_return r;
      }
      case MessageReader::Event::Ping: {
        const std::string& payload = reader_.controlPayload();
        if (Err err = co_await writeAll(frameHeader(true, kPong, payload.size()) + payload)) {
          co_return ReadResult{0, {}, std::move(err)};
        }
        continue;
      }
      case MessageReader::Event::Close: {
        // The answer is a courtesy; the read ends with the client's code either way.
        co_await writeAll(closeFrame(reader_.closeCode()));
        co_return ReadResult{0, {}, Err(closeErrorText(reader_.closeCode(), reader_.closeReason()))};
      }
      case MessageReader::Event::Violation:
        co_await writeAll(closeFrame(kCloseProtocolError));
        co_return ReadResult{0, {}, Err(reader_.problem())};
      case MessageReader::Event::NeedMore:
        break;
    }
    const std::size_t have = buffered_.size();  // 0: NeedMore consumed everything
    buffered_.resize(have + kChunk);
    auto [ec, n] =
        co_await socket_.async_read_some(asio::buffer(buffered_.data() + have, kChunk), use_tuple);
    buffered_.resize(have + n);
    if (ec == asio::error::eof) {
      co_return ReadResult{0, {}, Err(reader_.atBoundary() ? "EOF" : "unexpected EOF")};
    }
    if (ec) co_return ReadResult{0, {}, Err(ec.message())};
  }
}

asio::awaitable<Err> Conn::WriteMessage(int messageType, std::string_view data) {
  if (messageType != TextMessage && messageType != BinaryMessage) {
    co_return Err("websocket: unknown message type " + std::to_string(messageType));
  }
  auto op = static_cast<Opcode>(messageType);
  do {
    const std::string_view part = data.substr(0, kMaxFramePayload);
    data.remove_prefix(part.size());
    const std::string header = frameHeader(data.empty(), op, part.size());
    const std::array<asio::const_buffer, 2> frame{asio::buffer(header), asio::buffer(part)};
    auto [ec, n] = co_await asio::async_write(socket_, frame, use_tuple);
    if (ec) co_return Err(ec.message());
    op = kContinuation;
  } while (!data.empty());
  co_return Err{};
}

}  // namespace wstest::server::websocket
