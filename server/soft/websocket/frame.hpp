#pragma once
// RFC 6455 framing, server side, without I/O: an incremental reader of client frames and the
// headers of server frames. Free of sockets, so that tests and the fuzz target drive it byte by
// byte.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

#include "server/soft/websocket/utf8.hpp"

namespace wstest::server::websocket {

// Frame opcodes.
inline constexpr std::uint8_t kContinuation = 0x0;
inline constexpr std::uint8_t kText = 0x1;
inline constexpr std::uint8_t kBinary = 0x2;
inline constexpr std::uint8_t kClose = 0x8;
inline constexpr std::uint8_t kPing = 0x9;
inline constexpr std::uint8_t kPong = 0xA;

// Message types: the opcode of a message's first frame.
inline constexpr int kTextMessage = kText;
inline constexpr int kBinaryMessage = kBinary;

inline constexpr std::uint16_t kCloseProtocolError = 1002;
inline constexpr std::uint16_t kCloseNoStatus = 1005;  // never on the wire: "no code given"
inline constexpr std::uint16_t kCloseInvalidPayload = 1007;
inline constexpr std::uint16_t kCloseMessageTooBig = 1009;

// The largest message a client may send. The handlers only log what they receive, so nothing
// legitimate comes near it; without a bound one buggy client sending without end would take
// the memory of the whole machine.
inline constexpr std::uint64_t kMaxMessageSize = std::uint64_t{64} << 20;

// Reads client frames from bytes as they arrive, joins fragments into one message and stops
// at the first event that the caller must act on. Pongs are dropped here.
//
// Memory grows only with payload bytes actually received: a length field is never used to
// reserve, so a forged length costs nothing until its bytes arrive. A data frame that would
// take its message beyond the size limit is refused as soon as its header has arrived, and a
// message that memory cannot hold is refused as one beyond the limit.
//
// A text message must be UTF-8, and so must a close frame's reason: a text message is checked
// as its bytes arrive and refused at the first byte that cannot belong to UTF-8 text, or at
// its end when that falls inside a character.
class MessageReader {
 public:
  explicit MessageReader(std::uint64_t maxMessage = kMaxMessageSize) : maxMessage_(maxMessage) {}

  enum class Event {
    need_more,  // every byte given was consumed; feed more
    message,    // a whole data message: messageType(), message()
    ping,       // answer with a pong carrying controlPayload()
    close,      // the client's close frame: closeCode(), closeReason()
    violation,  // protocol error, problem() says which; the stream is unusable from here
  };

  // Consumes a prefix of `in` (its length goes to `used`) up to and including the frame that
  // produced the event. After Close or Violation the reader consumes nothing more.
  Event feed(std::string_view in, std::size_t& used);

  int messageType() const { return messageType_; }
  // The message of the last Message event; the next feed starts a new one.
  std::string& message() { return message_; }
  const std::string& controlPayload() const { return control_; }
  std::uint16_t closeCode() const { return closeCode_; }  // kCloseNoStatus when none was sent
  std::string_view closeReason() const;
  // The violation that ended the stream (a code of websocket::category()), and the close
  // code that answers it: 1009 for a message over the size limit, 1007 for text that is not
  // UTF-8, 1002 for the others.
  boost::system::error_code problem() const { return problem_; }
  std::uint16_t problemCloseCode() const;
  // Payload bytes of the message being received, fragments joined so far.
  std::size_t buffered() const { return message_.size(); }
  // True between messages: nothing of a frame or a fragmented message has arrived.
  bool atBoundary() const { return headerHave_ == 0 && !inMessage_; }

 private:
  bool checkStart();  // opcode, bits and length form of the first two bytes
  bool fail(boost::system::error_code problem);
  Event violation(boost::system::error_code problem);
  Event frameDone();

  std::uint64_t maxMessage_;

  // Frame header, gathered across calls.
  unsigned char header_[14] = {};
  std::size_t headerHave_ = 0;
  std::size_t headerNeed_ = 2;
  bool fin_ = false;
  std::uint8_t opcode_ = 0;
  std::uint64_t payloadLen_ = 0;
  std::uint64_t payloadHave_ = 0;
  unsigned char mask_[4] = {};

  bool inMessage_ = false;  // a fragmented message awaits its continuation
  bool text_ = false;       // the message being received is a text message
  Utf8Validator utf8_;      // of its payload so far
  bool messageDone_ = false;
  bool terminal_ = false;
  int messageType_ = 0;
  std::string message_;
  std::string control_;
  std::uint16_t closeCode_ = kCloseNoStatus;
  boost::system::error_code problem_;
};

// The header of one unmasked server frame.
std::string frameHeader(bool fin, std::uint8_t opcode, std::uint64_t payloadLen);

// A whole close frame: the code alone, or an empty payload for kCloseNoStatus.
std::string closeFrame(std::uint16_t code);

}  // namespace wstest::server::websocket
