#pragma once
// How a WebSocket handshake or read ends, as error codes of the layer's own category. Their
// messages are the texts the service logs. Some codes carry a number in their low 16 bits
// (the peer's close code, an unknown opcode, a refused close code): build those with the
// functions below and compare with closedByPeer() and friends; compare the others with ==.

#include <cstdint>
#include <type_traits>

#include <boost/system/error_category.hpp>
#include <boost/system/error_code.hpp>

namespace wstest::server::websocket {

enum class Error {
  // The read met the end of the stream between messages ("EOF") or inside one.
  end_of_stream = 1,
  unexpected_eof,

  // Refused handshakes.
  method_not_get,
  not_http11,
  bad_version,
  no_connection_upgrade,
  no_upgrade_websocket,
  origin_not_allowed,
  key_missing,
  data_before_handshake,

  // Protocol violations by the client; the read answered each with a 1002 close frame.
  reserved_bits,
  continuation_without_message,
  data_frame_inside_message,
  fragmented_control_frame,
  control_frame_too_long,
  close_frame_one_byte,
  frame_not_masked,
  length_top_bit,

  // A message passed the layer's size limits; answered with a 1009 close frame.
  message_too_big,

  // Text that is not UTF-8 where the protocol wants it; answered with a 1007 close frame.
  invalid_utf8_message,
  invalid_utf8_close_reason,

  // With a number in the low 16 bits.
  unknown_opcode = 0x10000,
  invalid_close_code = 0x20000,
  closed = 0x30000,  // the peer's close frame, with its code (1005: none given)
  unknown_message_type = 0x40000,
};

const boost::system::error_category& category();

inline boost::system::error_code make_error_code(Error e) {
  return {static_cast<int>(e), category()};
}

// The read ended with the peer's close frame carrying `code` (kCloseNoStatus: none).
boost::system::error_code closedWith(std::uint16_t code);
boost::system::error_code unknownOpcode(std::uint8_t opcode);
boost::system::error_code invalidCloseCode(std::uint16_t code);
boost::system::error_code unknownMessageType(int type);

// Whether `ec` is the peer's close frame; closeCode() gives its code.
bool closedByPeer(const boost::system::error_code& ec);
std::uint16_t closeCode(const boost::system::error_code& ec);

}  // namespace wstest::server::websocket

template <>
struct boost::system::is_error_code_enum<wstest::server::websocket::Error> : std::true_type {};
