#include "server/soft/websocket/conn.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>
#include <vector>

#include "server/soft/net/client_text.hpp"
#include "server/soft/net/lingering_close.hpp"
#include "server/soft/net/receive.hpp"

namespace wstest::server::websocket {

namespace {

// How long a closed connection may wait for the client to close its side.
constexpr net::LingerLimits kLinger{.maxBytes = std::numeric_limits<std::size_t>::max(),
                                    .quiet = std::chrono::seconds{30},
                                    .total = std::chrono::seconds{30}};

}  // namespace

Conn::Conn(Socket socket, net::ReceiveBudget& budget, net::SendBacklog owed,
           std::uint64_t maxMessage)
    : socket_(std::move(socket)), reader_(maxMessage), share_(budget), backlog_(std::move(owed)) {}

Conn::~Conn() {
  if (socket_.is_open()) net::lingeringClose(std::move(socket_), kLinger);
}

std::string Conn::describe(const error_code& ec) const {
  std::string text = ec.message();
  if (closedByPeer(ec) && !reader_.closeReason().empty()) {
    text += ": ";
    net::appendClientText(text, reader_.closeReason());
  }
  return text;
}

void Conn::readMessage(ConnPtr conn, OnMessage onMessage) {
  Conn& c = *conn;
  c.onMessage_ = std::move(onMessage);
  c.phase_ = Phase::reading;
  sendOwed(std::move(conn), {});  // the rest of the 101 reply goes first
}

// Phase reading: waits for what the client sends next.
void Conn::awaitBytes(ConnPtr conn) {
  Conn& c = *conn;
  net::receive(c.socket_, [conn = std::move(conn)](result<std::string_view> bytes) mutable {
    onBytes(std::move(conn), bytes);
  });
}

void Conn::onBytes(ConnPtr conn, result<std::string_view> bytes) {
  Conn& c = *conn;
  if (!bytes) return deliver(std::move(conn), bytes.error());
  if (bytes->empty()) {
    const error_code ended = c.reader_.atBoundary() ? Error::end_of_stream : Error::unexpected_eof;
    return deliver(std::move(conn), ended);
  }
  std::string owed;  // pongs for the pings among the bytes, then a close frame that ends the read
  c.readFrames(*bytes, owed);
  sendOwed(std::move(conn), std::move(owed));
}

// reading → reading, arrived or ending: gives `bytes` to the frame reader.
void Conn::readFrames(std::string_view bytes, std::string& owed) {
  switch (feedPastPings(bytes, owed)) {
    case MessageReader::Event::message:
      share_.resize(0);  // the message goes to the handler
      phase_ = Phase::arrived;
      return;
    case MessageReader::Event::close:
      // The answer is a courtesy; the read ends with the client's code either way.
      return endRead(owed, reader_.closeCode(), closedWith(reader_.closeCode()));
    case MessageReader::Event::violation:
      return endRead(owed, reader_.problemCloseCode(), reader_.problem());
    case MessageReader::Event::need_more:
      if (!share_.resize(reader_.buffered())) {
        endRead(owed, kCloseMessageTooBig, Error::message_too_big);
      }
      return;
    case MessageReader::Event::ping:  // answered by feedPastPings
      return;
  }
}

// Feeds the reader up to its first event other than a ping; each ping's pong is owed.
MessageReader::Event Conn::feedPastPings(std::string_view bytes, std::string& owed) {
  for (;;) {
    std::size_t used = 0;
    const MessageReader::Event event = reader_.feed(bytes, used);
    bytes.remove_prefix(used);
    if (event != MessageReader::Event::ping) return event;
    const std::string& payload = reader_.controlPayload();
    owed += frameHeader(true, kPong, payload.size());
    owed += payload;
  }
}

// reading → ending: the read ends with `why`, once the close frame that says so has gone.
void Conn::endRead(std::string& owed, std::uint16_t closeCode, const error_code& why) {
  owed += closeFrame(closeCode);
  ending_ = why;
  phase_ = Phase::ending;
}

// What the Conn owes the client goes out, then `owed`: now, as far as the socket takes it, and
// the rest asynchronously; then on as the phase says.
void Conn::sendOwed(ConnPtr conn, std::string owed) {
  Conn& c = *conn;
  if (const error_code failed = c.backlog_.sendNow(c.socket_, std::move(owed))) {
    return proceed(std::move(conn), failed);
  }
  c.backlog_.drain(c.socket_, [conn = std::move(conn)](const error_code& ec) mutable {
    proceed(std::move(conn), ec);
  });
}

void Conn::proceed(ConnPtr conn, const error_code& sendFailed) {
  Conn& c = *conn;
  switch (c.phase_) {
    case Phase::reading:
      if (sendFailed) return deliver(std::move(conn), sendFailed);
      return awaitBytes(std::move(conn));
    case Phase::arrived:
      if (sendFailed) return deliver(std::move(conn), sendFailed);
      return deliver(std::move(conn),
                     Message{c.reader_.messageType(), std::move(c.reader_.message())});
    case Phase::ending:
      return deliver(std::move(conn), c.ending_);  // whether its close frame went or not
    case Phase::opening:
    case Phase::delivered:
    case Phase::writing: return;  // nothing is sent from these through sendOwed
  }
}

// → delivered: the message, or why there is none, goes to onMessage.
void Conn::deliver(ConnPtr conn, result<Message> message) {
  Conn& c = *conn;
  c.phase_ = Phase::delivered;
  const OnMessage onMessage = std::move(c.onMessage_);
  onMessage(std::move(conn), std::move(message));
}

namespace {

// A server frame's header at most: two bytes and a 64-bit length, no mask.
constexpr std::size_t kMaxHeaderSize = 10;

// The pieces that put `message` on the wire as frames of at most kMaxFramePayload bytes, each
// frame's header, laid out in `headers`, before its payload.
std::vector<asio::const_buffer> framePieces(int messageType, std::string_view message,
                                            std::string& headers) {
  const std::size_t frames =
      std::max<std::size_t>(1, (message.size() + kMaxFramePayload - 1) / kMaxFramePayload);
  headers.reserve(frames * kMaxHeaderSize);  // the pieces point into it: it must not move
  std::vector<asio::const_buffer> pieces;
  pieces.reserve(frames * 2);
  auto opcode = static_cast<std::uint8_t>(messageType);
  do {
    const std::string_view part = message.substr(0, kMaxFramePayload);
    message.remove_prefix(part.size());
    const std::size_t at = headers.size();
    headers += frameHeader(message.empty(), opcode, part.size());
    pieces.push_back(asio::buffer(headers.data() + at, headers.size() - at));
    if (!part.empty()) pieces.push_back(asio::buffer(part));
    opcode = kContinuation;
  } while (!message.empty());
  return pieces;
}

}  // namespace

void Conn::writeMessage(ConnPtr conn, int messageType, std::string data, OnWritten onWritten) {
  if (messageType != kTextMessage && messageType != kBinaryMessage) {
    if (onWritten) onWritten(unknownMessageType(messageType));
    return;
  }
  Conn& c = *conn;
  c.phase_ = Phase::writing;
  std::string headers;
  const std::vector<asio::const_buffer> pieces = framePieces(messageType, data, headers);
  // What the socket does not take at once goes out while the Conn waits, the message with it.
  error_code failed = c.backlog_.sendNow(c.socket_, pieces, std::move(data));
  if (failed) {
    if (onWritten) onWritten(failed);
    return;
  }
  c.backlog_.drain(
      c.socket_, [conn = std::move(conn), onWritten = std::move(onWritten)](const error_code& ec) {
        if (onWritten) onWritten(ec);
      });
}

}  // namespace wstest::server::websocket
