#pragma once
// An upgraded WebSocket connection, server side: read one message, write one message, close.
// Used by one coroutine at a time.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/soft/platform/io.hpp"
#include "server/soft/net/receive_budget.hpp"
#include "server/soft/websocket/error.hpp"
#include "server/soft/websocket/frame.hpp"

namespace wstest::server::websocket {

struct Message {
  int type = 0;  // kTextMessage or kBinaryMessage
  std::string data;
};

class Conn {
 public:
  // A message being received takes its bytes from `budget`, which must outlive the Conn; a
  // message beyond the budget or `maxMessage` is refused with close code 1009.
  Conn(tcp::socket socket, net::ReceiveBudget& budget, std::uint64_t maxMessage = kMaxMessageSize);
  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&&) = delete;
  ~Conn();  // close()

  // Reads the next whole message. Answers pings with pongs, drops pongs. Ends with an error of
  // websocket::category() for the end of the stream (Error::end_of_stream between messages,
  // Error::unexpected_eof inside one), for the client's close frame (closedByPeer(); answered
  // with a close frame of the same code) and for a protocol violation (answered with a 1002
  // close frame); other errors are the socket's own.
  asio::awaitable<result<Message>> readMessage();

  // Sends one message of `messageType`; a long one goes as several frames.
  asio::awaitable<error_code> writeMessage(int messageType, std::string_view data);

  // The text of a read's ending as the log shows it: the code's message, followed for the
  // client's close frame by the reason it gave ("websocket: close 4000: bye").
  std::string describe(const error_code& ec) const;

  // Ends the connection at once, without a close frame. What was written is still delivered:
  // the sending side is shut down and the socket lingers, discarding what the client sends,
  // until the client closes or a time limit passes. Closing outright with unread client data
  // would make the kernel reset the connection and drop the reply still in flight.
  void close() noexcept;

 private:
  asio::awaitable<error_code> writeAll(std::string_view bytes);
  // Brings the budget in line with what the reader holds; false when the budget is spent.
  bool account();
  void releaseBudget();

  tcp::socket socket_;
  MessageReader reader_;
  std::string buffered_;  // received bytes not yet given to the reader
  net::ReceiveBudget* budget_;
  std::size_t accounted_ = 0;  // of the budget, for the message being received
};

// The largest payload of one outgoing frame; longer messages are fragmented.
inline constexpr std::size_t kMaxFramePayload = 64 * 1024;

}  // namespace wstest::server::websocket
