#pragma once
// An upgraded WebSocket connection, server side: read one message, write one message, close.
// Used by one coroutine at a time.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "log/log.hpp"
#include "server/soft/websocket/frame.hpp"

namespace wstest::server::websocket {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Err = wstest::log::Err;

struct ReadResult {
  int messageType = 0;  // TextMessage or BinaryMessage
  std::string data;
  Err err;
};

class Conn {
 public:
  explicit Conn(tcp::socket socket);
  Conn(Conn&&) noexcept = default;
  Conn& operator=(Conn&&) = delete;
  ~Conn();  // Close()

  // Reads the next whole message. Answers pings with pongs, drops pongs; the client's close
  // frame is answered with one of the same code and ends the read with an error naming the
  // code; a protocol error is answered with a 1002 close frame.
  asio::awaitable<ReadResult> ReadMessage();

  // Sends one message of `messageType`; a long one goes as several frames.
  asio::awaitable<Err> WriteMessage(int messageType, std::string_view data);

  // Ends the connection at once, without a close frame. What was written is still delivered:
  // the sending side is shut down and the socket lingers, discarding what the client sends,
  // until the client closes or a time limit passes. Closing outright with unread client data
  // would make the kernel reset the connection and drop the reply still in flight.
  void Close() noexcept;

 private:
  asio::awaitable<Err> writeAll(std::string_view bytes);

  tcp::socket socket_;
  MessageReader reader_;
  std::string buffered_;  // received bytes not yet given to the reader
};

// The largest payload of one outgoing frame; longer messages are fragmented.
inline constexpr std::size_t kMaxFramePayload = 64 * 1024;

}  // namespace wstest::server::websocket
