/*
 * Turns the layer's error values into text and packs a number into those that carry one. A value
 * is either a plain enumerator or a kind in the high bits joined with a 16-bit number. The
 * builders at the end make the second form through numbered(); describe() and closedByPeer() take
 * it apart with the same mask, so the enumerators' values, the mask and the 16-bit width have to
 * change together.
 */
#include "server/soft/websocket/error.hpp"

#include <string>

#include "server/soft/net/error_category.hpp"

namespace wstest::server::websocket {

namespace {

// Plain enumerators lie below 0x10000 and give 0 under this mask; closedWith(4000) is 0x30FA0 and
// gives 0x30000, the value of Error::closed.
constexpr int kNumbered = 0x7FFF0000;  // the kind; the low 16 bits hold the number

// Gives nullptr for a code without a name, such as 4000; the text then shows the number alone.
const char* closeCodeName(std::uint16_t code) {
  switch (code) {
    case 1000: return "normal";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1005: return "no status";
    case 1006: return "abnormal closure";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "mandatory extension missing";
    case 1011: return "internal server error";
    case 1012: return "service restart";
    case 1013: return "try again later";
    case 1014: return "bad gateway";
    case 1015: return "TLS handshake error";
    default: return nullptr;
  }
}

std::string protocolError(std::string_view what) {
  return "websocket: protocol error: " + std::string(what);
}

// A plain value has no kind, so it matches no case of the first switch and is compared whole in
// the second. 0x303E8 splits into Error::closed and 1000 and reads "websocket: close 1000
// (normal)".
std::string describe(int value) {
  const auto number = static_cast<std::uint16_t>(value & 0xFFFF);
  switch (static_cast<Error>(value & kNumbered)) {
    case Error::unknown_opcode: return protocolError("unknown opcode " + std::to_string(number));
    case Error::invalid_close_code:
      return protocolError("invalid close code " + std::to_string(number));
    case Error::closed: {
      std::string text = "websocket: close " + std::to_string(number);
      if (const char* name = closeCodeName(number)) text += std::string(" (") + name + ")";
      return text;
    }
    case Error::unknown_message_type:
      return "websocket: unknown message type " + std::to_string(number);
    default: break;
  }
  switch (static_cast<Error>(value)) {
    case Error::end_of_stream: return "EOF";
    case Error::unexpected_eof: return "unexpected EOF";
    case Error::method_not_get: return "websocket: method not GET";
    case Error::not_http11: return "websocket: request is not HTTP/1.1 or later";
    case Error::bad_version: return "websocket: version != 13";
    case Error::no_connection_upgrade:
      return "websocket: could not find connection header with token 'upgrade'";
    case Error::no_upgrade_websocket:
      return "websocket: could not find upgrade header with token 'websocket'";
    case Error::origin_not_allowed: return "websocket: origin not allowed";
    case Error::key_missing: return "websocket: key missing or blank";
    case Error::data_before_handshake:
      return "websocket: client sent data before handshake is complete";
    case Error::reserved_bits: return protocolError("reserved bits set");
    case Error::continuation_without_message:
      return protocolError("continuation frame without a message to continue");
    case Error::data_frame_inside_message:
      return protocolError("new data frame inside a fragmented message");
    case Error::fragmented_control_frame: return protocolError("fragmented control frame");
    case Error::control_frame_too_long:
      return protocolError("control frame payload longer than 125 bytes");
    case Error::close_frame_one_byte: return protocolError("close frame with a 1-byte payload");
    case Error::frame_not_masked: return protocolError("frame not masked");
    case Error::length_top_bit:
      return protocolError("payload length with the most significant bit set");
    case Error::message_too_big: return "websocket: message too big";
    case Error::invalid_utf8_message: return "websocket: invalid UTF-8 in a text message";
    case Error::invalid_utf8_close_reason:
      return "websocket: invalid UTF-8 in a close frame's reason";
    default: return "websocket: unknown error " + std::to_string(value);
  }
}

// `base` must have its low 16 bits clear, since the number is joined by OR. The mask keeps a large
// or negative number from changing the kind: a message type of 65538 is stored as 2.
boost::system::error_code numbered(Error base, int number) {
  return {static_cast<int>(base) | (number & 0xFFFF), category()};
}

}  // namespace

// An error_code holds only a pointer to its category, so the object is a static that outlives the
// call.
const boost::system::error_category& category() {
  static const net::NamedCategory kInstance("websocket", describe);
  return kInstance;
}

boost::system::error_code closedWith(std::uint16_t code) { return numbered(Error::closed, code); }
boost::system::error_code unknownOpcode(std::uint8_t opcode) {
  return numbered(Error::unknown_opcode, opcode);
}
boost::system::error_code invalidCloseCode(std::uint16_t code) {
  return numbered(Error::invalid_close_code, code);
}
boost::system::error_code unknownMessageType(int type) {
  return numbered(Error::unknown_message_type, type);
}

// The category is compared too because another one may use the same values. A plain == with
// Error::closed would match only close code 0.
bool closedByPeer(const boost::system::error_code& ec) {
  return ec.category() == category() && (ec.value() & kNumbered) == static_cast<int>(Error::closed);
}

// Meaningful only for a code that carries a number: Error::end_of_stream would give 1.
std::uint16_t closeCode(const boost::system::error_code& ec) {
  return static_cast<std::uint16_t>(ec.value() & 0xFFFF);
}

}  // namespace wstest::server::websocket
