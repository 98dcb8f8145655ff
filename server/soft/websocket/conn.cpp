#include "server/soft/websocket/conn.hpp"

#include <array>
#include <chrono>
#include <limits>
#include <utility>
#include <vector>

#include <boost/asio/write.hpp>

#include "server/soft/net/lingering_close.hpp"
#include "server/soft/platform/sockets.hpp"

namespace wstest::server::websocket {

namespace {

// How long a closed connection may wait for the client to close its side.
constexpr net::LingerLimits kLinger{.maxBytes = std::numeric_limits<std::size_t>::max(),
                                    .quiet = std::chrono::seconds{30},
                                    .total = std::chrono::seconds{30}};

// Where a wake-up's read lands before the frame reader takes its bytes: one buffer per thread,
// since the reader takes all of them at once, so that no connection holds a buffer of its own.
std::array<char, 64 * 1024>& readScratch() {
  thread_local std::array<char, 64 * 1024> scratch;
  return scratch;
}

// `buffers` without their first `n` bytes.
std::vector<asio::const_buffer> after(std::vector<asio::const_buffer> buffers, std::size_t n) {
  std::size_t i = 0;
  while (i < buffers.size() && n >= buffers[i].size()) n -= buffers[i++].size();
  buffers.erase(buffers.begin(), buffers.begin() + static_cast<std::ptrdiff_t>(i));
  if (!buffers.empty()) buffers.front() += n;
  return buffers;
}

std::size_t totalSize(const std::vector<asio::const_buffer>& buffers) {
  std::size_t n = 0;
  for (const asio::const_buffer& b : buffers) n += b.size();
  return n;
}

}  // namespace

Conn::Conn(tcp::socket socket, net::ReceiveBudget& budget, std::string unsent,
           std::uint64_t maxMessage)
    : socket_(std::move(socket)), reader_(maxMessage), budget_(&budget), out_(std::move(unsent)) {}

Conn::~Conn() {
  releaseBudget();
  if (socket_.is_open()) net::lingeringClose(std::move(socket_), kLinger);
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

template <typename Then>
void Conn::sendOut(ConnPtr conn, Then&& then) {
  Conn& c = *conn;
  if (c.out_.empty()) return then(std::move(conn), {});
  const std::array<asio::const_buffer, 1> pieces{asio::buffer(c.out_)};
  const result<std::size_t> n = platform::sendNow(c.socket_, pieces);
  if (!n && n.error() != asio::error::would_block) return then(std::move(conn), n.error());
  c.out_.erase(0, n ? *n : 0);
  if (c.out_.empty()) return then(std::move(conn), {});
  asio::async_write(c.socket_, asio::buffer(c.out_),
                    [conn = std::move(conn), then = std::forward<Then>(then)](
                        const error_code& ec, std::size_t) mutable {
                      std::string().swap(conn->out_);
                      then(std::move(conn), ec);
                    });
}

void Conn::readMessage(ConnPtr conn, OnMessage onMessage) {
  // What the server owes the client goes first (the rest of the 101 reply).
  sendOut(std::move(conn), [onMessage = std::move(onMessage)](ConnPtr conn,
                                                              const error_code& ec) mutable {
    if (ec) return onMessage(std::move(conn), ec);
    waitReadable(std::move(conn), std::move(onMessage));
  });
}

void Conn::waitReadable(ConnPtr conn, OnMessage onMessage) {
  Conn& c = *conn;
  c.socket_.async_wait(tcp::socket::wait_read, [conn = std::move(conn),
                                                onMessage = std::move(onMessage)](
                                                   const error_code& ec) mutable {
    if (ec) return onMessage(std::move(conn), ec);
    onReadable(std::move(conn), std::move(onMessage));
  });
}

void Conn::onReadable(ConnPtr conn, OnMessage onMessage) {
  Conn& c = *conn;
  auto& scratch = readScratch();
  const result<std::size_t> n =
      platform::receiveNow(c.socket_, asio::buffer(scratch.data(), scratch.size()));
  if (!n && n.error() == asio::error::would_block) {  // a wake-up without data
    return waitReadable(std::move(conn), std::move(onMessage));
  }
  if (!n) return onMessage(std::move(conn), n.error());
  if (*n == 0) {
    const error_code ended =
        c.reader_.atBoundary() ? Error::end_of_stream : Error::unexpected_eof;
    return onMessage(std::move(conn), ended);
  }
  std::string_view in(scratch.data(), *n);
  for (;;) {
    std::size_t used = 0;
    const MessageReader::Event event = c.reader_.feed(in, used);
    in.remove_prefix(used);
    switch (event) {
      case MessageReader::Event::message: {
        Message m{c.reader_.messageType(), std::move(c.reader_.message())};
        c.releaseBudget();
        // Pongs owed for pings before it go out first.
        return sendOut(std::move(conn), [onMessage = std::move(onMessage), m = std::move(m)](
                                            ConnPtr conn, const error_code& ec) mutable {
          if (ec) return onMessage(std::move(conn), ec);
          onMessage(std::move(conn), std::move(m));
        });
      }
      case MessageReader::Event::ping: {
        const std::string& payload = c.reader_.controlPayload();
        c.queue(frameHeader(true, kPong, payload.size()));
        c.queue(payload);
        continue;
      }
      case MessageReader::Event::close: {
        // The answer is a courtesy; the read ends with the client's code either way.
        c.queue(closeFrame(c.reader_.closeCode()));
        const error_code ended = closedWith(c.reader_.closeCode());
        return sendOut(std::move(conn),
                       [onMessage = std::move(onMessage), ended](ConnPtr conn, const error_code&) {
                         onMessage(std::move(conn), ended);
                       });
      }
      case MessageReader::Event::violation: {
        c.queue(closeFrame(c.reader_.problemCloseCode()));
        const error_code problem = c.reader_.problem();
        return sendOut(std::move(conn), [onMessage = std::move(onMessage), problem](
                                            ConnPtr conn, const error_code&) {
          onMessage(std::move(conn), problem);
        });
      }
      case MessageReader::Event::need_more:
        break;
    }
    break;
  }
  if (!c.account()) {
    c.queue(closeFrame(kCloseMessageTooBig));
    return sendOut(std::move(conn), [onMessage = std::move(onMessage)](ConnPtr conn,
                                                                       const error_code&) {
      onMessage(std::move(conn), make_error_code(Error::message_too_big));
    });
  }
  // Pongs go out before the next wait for the client.
  sendOut(std::move(conn), [onMessage = std::move(onMessage)](ConnPtr conn,
                                                              const error_code& ec) mutable {
    if (ec) return onMessage(std::move(conn), ec);
    waitReadable(std::move(conn), std::move(onMessage));
  });
}

void Conn::writeMessage(ConnPtr conn, int messageType, std::string data, OnWritten onWritten) {
  const auto done = [&onWritten](const error_code& ec) {
    if (onWritten) onWritten(ec);
  };
  if (messageType != kTextMessage && messageType != kBinaryMessage) {
    return done(unknownMessageType(messageType));
  }
  Conn& c = *conn;
  c.message_ = std::move(data);
  c.headers_.clear();
  // Each frame's header, then the pieces in order: header, payload, header, payload, ...
  std::vector<std::size_t> headerEnds;
  auto opcode = static_cast<std::uint8_t>(messageType);
  std::string_view rest = c.message_;
  do {
    const std::string_view part = rest.substr(0, kMaxFramePayload);
    rest.remove_prefix(part.size());
    c.headers_ += frameHeader(rest.empty(), opcode, part.size());
    headerEnds.push_back(c.headers_.size());
    opcode = kContinuation;
  } while (!rest.empty());
  std::vector<asio::const_buffer> pieces;
  pieces.reserve(headerEnds.size() * 2);
  std::size_t headerStart = 0;
  std::size_t dataStart = 0;
  for (const std::size_t headerEnd : headerEnds) {
    pieces.push_back(asio::buffer(c.headers_.data() + headerStart, headerEnd - headerStart));
    const std::size_t part = std::min(kMaxFramePayload, c.message_.size() - dataStart);
    if (part > 0) pieces.push_back(asio::buffer(c.message_.data() + dataStart, part));
    headerStart = headerEnd;
    dataStart += part;
  }
  const result<std::size_t> n = platform::sendNow(c.socket_, pieces);
  if (!n && n.error() != asio::error::would_block) return done(n.error());
  const std::size_t sent = n ? *n : 0;
  if (sent == totalSize(pieces)) return done({});
  asio::async_write(c.socket_, after(std::move(pieces), sent),
                    [conn = std::move(conn), onWritten = std::move(onWritten)](
                        const error_code& ec, std::size_t) {
                      if (onWritten) onWritten(ec);
                    });
}

}  // namespace wstest::server::websocket
