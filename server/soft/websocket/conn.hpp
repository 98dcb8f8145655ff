#pragma once
// An upgraded WebSocket connection, server side: read one message, write one message, close.
// Used by one coroutine at a time.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "server/soft/http/io.hpp"
#include "server/soft/websocket/error.hpp"
#include "server/soft/websocket/frame.hpp"

namespace wstest::server::websocket {

// Incoming message bytes that all connections together may hold while their messages arrive.
// Each message is bounded by kMaxMessageSize, but a thousand clients sending large messages at
// once would still take the machine's memory: a connection whose growth would pass the budget
// is refused like a message over the limit.
class ReceiveBudget {
 public:
  static constexpr std::size_t kDefaultLimit = std::size_t{1} << 30;  // 1 GiB
  explicit ReceiveBudget(std::size_t limit) : limit_(limit) {}

  // Takes `n` bytes of the budget; false, taking nothing, when they are not left.
  bool take(std::size_t n);
  void give(std::size_t n);

  // The budget every connection of the process shares.
  static ReceiveBudget& shared();

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

struct Message {
  int type = 0;  // TextMessage or BinaryMessage
  std::string data;
};

class Conn {
 public:
  explicit Conn(tcp::socket socket, ReceiveBudget& budget = ReceiveBudget::shared(),
                std::uint64_t maxMessage = kMaxMessageSize);
  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&&) = delete;
  ~Conn();  // Close()

  // Reads the next whole message. Answers pings with pongs, drops pongs. Ends with an error of
  // websocket::category() for the end of the stream (error::end_of_stream between messages,
  // error::unexpected_eof inside one), for the client's close frame (closedByPeer(); answered
  // with a close frame of the same code) and for a protocol violation (answered with a 1002
  // close frame); other errors are the socket's own.
  asio::awaitable<std::tuple<error_code, Message>> ReadMessage();

  // Sends one message of `messageType`; a long one goes as several frames.
  asio::awaitable<error_code> WriteMessage(int messageType, std::string_view data);

  // The text of a read's ending as the log shows it: the code's message, followed for the
  // client's close frame by the reason it gave ("websocket: close 4000: bye").
  std::string describe(const error_code& ec) const;

  // Ends the connection at once, without a close frame. What was written is still delivered:
  // the sending side is shut down and the socket lingers, discarding what the client sends,
  // until the client closes or a time limit passes. Closing outright with unread client data
  // would make the kernel reset the connection and drop the reply still in flight.
  void Close() noexcept;

 private:
  asio::awaitable<error_code> writeAll(std::string_view bytes);
  // Brings the budget in line with what the reader holds; false when the budget is spent.
  bool account();
  void releaseBudget();

  tcp::socket socket_;
  MessageReader reader_;
  std::string buffered_;  // received bytes not yet given to the reader
  ReceiveBudget* budget_;
  std::size_t accounted_ = 0;  // of the budget, for the message being received
};

// The largest payload of one outgoing frame; longer messages are fragmented.
inline constexpr std::size_t kMaxFramePayload = 64 * 1024;

}  // namespace wstest::server::websocket
