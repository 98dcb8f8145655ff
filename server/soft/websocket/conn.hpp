#pragma once
// An upgraded WebSocket connection, server side: read one message, write one message, close.
//
// A Conn works asynchronously and is owned by whoever holds its unique_ptr: the operation in
// progress holds it while it waits and hands it to its completion, and the Conn closes when its
// last owner lets it go. While it waits for the client it holds its socket and a small record
// of where the message stands, no buffer: what arrives is received into the thread's receive
// buffer and given to the frame reader at once.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "server/soft/net/receive_budget.hpp"
#include "server/soft/net/send_backlog.hpp"
#include "server/soft/platform/io.hpp"
#include "server/soft/websocket/error.hpp"
#include "server/soft/websocket/frame.hpp"

namespace wstest::server::websocket {

struct Message {
  int type = 0;  // kTextMessage or kBinaryMessage
  std::string data;
};

class Conn;
using ConnPtr = std::unique_ptr<Conn>;

class Conn {
 public:
  // Called once with the Conn and the message, or why there is none.
  using OnMessage = std::function<void(ConnPtr conn, result<Message> message)>;
  // Called once the message has been sent, or sending it failed.
  using OnWritten = std::function<void(const error_code& ec)>;

  // A message being received takes its bytes from `budget`, which must outlive the Conn; a
  // message beyond the budget or `maxMessage` is refused with close code 1009. `owed` is what
  // the server still owes the client before anything else (the rest of the 101 reply).
  Conn(Socket socket, net::ReceiveBudget& budget, net::SendBacklog owed = {},
       std::uint64_t maxMessage = kMaxMessageSize);
  ~Conn();  // closes
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Reads the next whole message, and calls `onMessage` with it on the connection's executor.
  // Answers pings with pongs, drops pongs. Ends with an error of websocket::category() for the
  // end of the stream (Error::end_of_stream between messages, Error::unexpected_eof inside one),
  // for the client's close frame (closedByPeer(); answered with a close frame of the same code)
  // and for a protocol violation (answered with a 1002 close frame); other errors are the
  // socket's own.
  static void readMessage(ConnPtr conn, OnMessage onMessage);

  // Sends one message of `messageType` (a long one as several frames), then calls `onWritten`,
  // which may be empty, and closes: a Conn that has sent its message is done.
  static void writeMessage(ConnPtr conn, int messageType, std::string data, OnWritten onWritten);

  // The text of a read's ending as the log shows it: the code's message, followed for the
  // client's close frame by the reason it gave, as client text is logged (net/client_text.hpp):
  // "websocket: close 4000: bye".
  std::string describe(const error_code& ec) const;

 private:
  // Where the Conn stands, and where it goes from there:
  enum class Phase : std::uint8_t {
    opening,    // made by the upgrade; the rest of the 101 reply may be owed → reading, writing
    reading,    // the message arrives; pongs owed go out before each wait → arrived, ending,
                //   delivered (the end of the stream, or the socket's error)
    arrived,    // the message is whole; pongs still owed go out first    → delivered
    ending,     // the read ends without a message: its close frame first → delivered
    delivered,  // the message, or why there is none, is with onMessage   → writing
    writing,    // the reply leaves; then onWritten, and the Conn is done
  };

  static void awaitBytes(ConnPtr conn);
  static void onBytes(ConnPtr conn, result<std::string_view> bytes);
  void readFrames(std::string_view bytes, std::string& owed);
  MessageReader::Event feedPastPings(std::string_view bytes, std::string& owed);
  void endRead(std::string& owed, std::uint16_t closeCode, const error_code& why);
  static void sendOwed(ConnPtr conn, std::string owed);
  static void proceed(ConnPtr conn, const error_code& sendFailed);
  static void deliver(ConnPtr conn, result<Message> message);

  Socket socket_;
  MessageReader reader_;
  Phase phase_ = Phase::opening;
  net::BudgetShare share_;    // for the message being received
  net::SendBacklog backlog_;  // what the client has not taken yet of the frames sent to it
  OnMessage onMessage_;       // from readMessage until the message is delivered
  error_code ending_;         // in phase ending: what the read ends with
};

// The largest payload of one outgoing frame; longer messages are fragmented.
inline constexpr std::size_t kMaxFramePayload = 64 * 1024;

}  // namespace wstest::server::websocket
