#include "server/soft/websocket/conn.hpp"

#include <array>
#include <chrono>
#include <limits>
#include <utility>
#include <vector>

#include "server/soft/net/lingering_close.hpp"
#include "server/soft/net/receive.hpp"
#include "server/soft/platform/sockets.hpp"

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
    text += reader_.closeReason();
  }
  return text;
}

template <typename Then>
void Conn::sendOut(ConnPtr conn, std::string owed, Then&& then) {
  Conn& c = *conn;
  if (const error_code failed = c.backlog_.sendNow(c.socket_, std::move(owed))) {
    return then(std::move(conn), failed);
  }
  c.backlog_.drain(c.socket_, [conn = std::move(conn), then = std::forward<Then>(then)](
                                  const error_code& ec) mutable { then(std::move(conn), ec); });
}

void Conn::readMessage(ConnPtr conn, OnMessage onMessage) {
  // What the server owes the client goes first (the rest of the 101 reply).
  sendOut(std::move(conn), {}, [onMessage = std::move(onMessage)](ConnPtr self,
                                                                  const error_code& ec) mutable {
    if (ec) return onMessage(std::move(self), ec);
    waitReadable(std::move(self), std::move(onMessage));
  });
}

void Conn::waitReadable(ConnPtr conn, OnMessage onMessage) {
  Conn& c = *conn;
  net::receive(c.socket_, [conn = std::move(conn), onMessage = std::move(onMessage)](
                              result<std::string_view> bytes) mutable {
    onReadable(std::move(conn), std::move(onMessage), bytes);
  });
}

void Conn::onReadable(ConnPtr conn, OnMessage onMessage, result<std::string_view> bytes) {
  Conn& c = *conn;
  if (!bytes) return onMessage(std::move(conn), bytes.error());
  if (bytes->empty()) {
    const error_code ended =
        c.reader_.atBoundary() ? Error::end_of_stream : Error::unexpected_eof;
    return onMessage(std::move(conn), ended);
  }
  std::string_view in = *bytes;
  std::string owed;  // pongs for the pings among the bytes, or a close frame
  for (;;) {
    std::size_t used = 0;
    const MessageReader::Event event = c.reader_.feed(in, used);
    in.remove_prefix(used);
    switch (event) {
      case MessageReader::Event::message: {
        Message m{c.reader_.messageType(), std::move(c.reader_.message())};
        c.share_.resize(0);
        // Pongs owed for pings before it go out first.
        return sendOut(std::move(conn), std::move(owed), [onMessage = std::move(onMessage), m = std::move(m)](
                                            ConnPtr self, const error_code& ec) mutable {
          if (ec) return onMessage(std::move(self), ec);
          onMessage(std::move(self), std::move(m));
        });
      }
      case MessageReader::Event::ping: {
        const std::string& payload = c.reader_.controlPayload();
        owed += frameHeader(true, kPong, payload.size());
        owed += payload;
        continue;
      }
      case MessageReader::Event::close: {
        // The answer is a courtesy; the read ends with the client's code either way.
        owed += closeFrame(c.reader_.closeCode());
        const error_code ended = closedWith(c.reader_.closeCode());
        return sendOut(std::move(conn), std::move(owed),
                       [onMessage = std::move(onMessage), ended](ConnPtr self, const error_code&) {
                         onMessage(std::move(self), ended);
                       });
      }
      case MessageReader::Event::violation: {
        owed += closeFrame(c.reader_.problemCloseCode());
        const error_code problem = c.reader_.problem();
        return sendOut(std::move(conn), std::move(owed), [onMessage = std::move(onMessage), problem](
                                            ConnPtr self, const error_code&) {
          onMessage(std::move(self), problem);
        });
      }
      case MessageReader::Event::need_more:
        break;
    }
    break;
  }
  if (!c.share_.resize(c.reader_.buffered())) {
    owed += closeFrame(kCloseMessageTooBig);
    return sendOut(std::move(conn), std::move(owed), [onMessage = std::move(onMessage)](ConnPtr self,
                                                                       const error_code&) {
      onMessage(std::move(self), make_error_code(Error::message_too_big));
    });
  }
  // Pongs go out before the next wait for the client.
  sendOut(std::move(conn), std::move(owed), [onMessage = std::move(onMessage)](
                                                ConnPtr self, const error_code& ec) mutable {
    if (ec) return onMessage(std::move(self), ec);
    waitReadable(std::move(self), std::move(onMessage));
  });
}

namespace {

// The pieces that put `message` on the wire as frames of at most kMaxFramePayload bytes, each
// frame's header (from `headers`, laid out by writeMessage) before its payload.
std::vector<asio::const_buffer> framePieces(std::string_view headers, std::string_view message,
                                            const std::vector<std::size_t>& headerEnds) {
  std::vector<asio::const_buffer> pieces;
  pieces.reserve(headerEnds.size() * 2);
  std::size_t headerStart = 0;
  std::size_t dataStart = 0;
  for (const std::size_t headerEnd : headerEnds) {
    pieces.push_back(asio::buffer(headers.data() + headerStart, headerEnd - headerStart));
    const std::size_t part = std::min(kMaxFramePayload, message.size() - dataStart);
    if (part > 0) pieces.push_back(asio::buffer(message.data() + dataStart, part));
    headerStart = headerEnd;
    dataStart += part;
  }
  return pieces;
}

}  // namespace

void Conn::writeMessage(ConnPtr conn, int messageType, std::string data, OnWritten onWritten) {
  const auto done = [&onWritten](const error_code& ec) {
    if (onWritten) onWritten(ec);
  };
  if (messageType != kTextMessage && messageType != kBinaryMessage) {
    return done(unknownMessageType(messageType));
  }
  // Each frame's header, laid out one after the other.
  std::string headers;
  std::vector<std::size_t> headerEnds;
  auto opcode = static_cast<std::uint8_t>(messageType);
  std::string_view rest = data;
  do {
    const std::string_view part = rest.substr(0, kMaxFramePayload);
    rest.remove_prefix(part.size());
    headers += frameHeader(rest.empty(), opcode, part.size());
    headerEnds.push_back(headers.size());
    opcode = kContinuation;
  } while (!rest.empty());
  Conn& c = *conn;
  const std::vector<asio::const_buffer> pieces = framePieces(headers, data, headerEnds);
  if (const error_code failed = c.backlog_.sendNow(c.socket_, pieces, std::move(data))) {
    return done(failed);
  }
  // What the socket did not take goes out while the Conn waits, the message with it.
  c.backlog_.drain(c.socket_, [conn = std::move(conn), onWritten = std::move(onWritten)](
                                  const error_code& ec) {
    if (onWritten) onWritten(ec);
  });
}

}  // namespace wstest::server::websocket
