#include "server/soft/websocket/conn.hpp"

#include <array>
#include <chrono>
#include <limits>
#include <utility>

#include <boost/asio/write.hpp>

#include "server/soft/http/lingering_close.hpp"

namespace wstest::server::websocket {

namespace {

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

asio::awaitable<std::tuple<error_code, Message>> Conn::ReadMessage() {
  constexpr std::size_t kChunk = 16 * 1024;
  for (;;) {
    std::size_t used = 0;
    const auto event = reader_.feed(buffered_, used);
    buffered_.erase(0, used);
    switch (event) {
      case MessageReader::Event::Message:
        co_return std::tuple{error_code{},
                             Message{reader_.messageType(), std::move(reader_.message())}};
      case MessageReader::Event::Ping: {
        const std::string& payload = reader_.controlPayload();
        if (error_code ec = co_await writeAll(frameHeader(true, kPong, payload.size()) + payload)) {
          co_return std::tuple{ec, Message{}};
        }
        continue;
      }
      case MessageReader::Event::Close:
        // The answer is a courtesy; the read ends with the client's code either way.
        co_await writeAll(closeFrame(reader_.closeCode()));
        co_return std::tuple{closedWith(reader_.closeCode()), Message{}};
      case MessageReader::Event::Violation:
        co_await writeAll(closeFrame(kCloseProtocolError));
        co_return std::tuple{reader_.problem(), Message{}};
      case MessageReader::Event::NeedMore:
        break;
    }
    const std::size_t have = buffered_.size();  // 0: NeedMore consumed everything
    buffered_.resize(have + kChunk);
    auto [ec, n] =
        co_await socket_.async_read_some(asio::buffer(buffered_.data() + have, kChunk), kNoThrow);
    buffered_.resize(have + n);
    if (ec == asio::error::eof) {
      ec = reader_.atBoundary() ? error::end_of_stream : error::unexpected_eof;
    }
    if (ec) co_return std::tuple{ec, Message{}};
  }
}

asio::awaitable<error_code> Conn::WriteMessage(int messageType, std::string_view data) {
  if (messageType != TextMessage && messageType != BinaryMessage) {
    co_return unknownMessageType(messageType);
  }
  auto op = static_cast<Opcode>(messageType);
  do {
    const std::string_view part = data.substr(0, kMaxFramePayload);
    data.remove_prefix(part.size());
    const std::string header = frameHeader(data.empty(), op, part.size());
    const std::array<asio::const_buffer, 2> frame{asio::buffer(header), asio::buffer(part)};
    auto [ec, n] = co_await asio::async_write(socket_, frame, kNoThrow);
    if (ec) co_return ec;
    op = kContinuation;
  } while (!data.empty());
  co_return error_code{};
}

}  // namespace wstest::server::websocket
