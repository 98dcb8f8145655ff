#pragma once
// Text that came from a client (a WebSocket message, a close frame's reason), made fit for a
// log line.
//
// The rule: each byte below 0x20, and the byte 0x7f, becomes "\xHH" with two lower-case hex
// digits (a line feed is "\x0a", an escape "\x1b"); a backslash becomes "\\"; every other byte
// stays as it is, so that text, UTF-8 among it, reads as it was sent. A client can then neither
// end the line it is logged in and forge others after it, nor send the terminal that shows the
// log a control sequence; and in client text a backslash always starts one of these two forms,
// so the log tells "\x0a" sent as four characters from a line feed sent as one.
// Text from the command line and from files is logged as it stands.

#include <string>
#include <string_view>

namespace wstest::server::net {

// Appends `text` to `out` by the rule above.
void appendClientText(std::string& out, std::string_view text);

// `text` by the rule above, to hand to a log line: the text itself when nothing in it needs an
// escape, as in nearly all that clients send, else an escaped copy. It views `text`, which must
// outlive it.
class ClientText {
 public:
  explicit ClientText(std::string_view text);
  ClientText(const ClientText&) = delete;
  ClientText& operator=(const ClientText&) = delete;

  std::string_view view() const { return view_; }

 private:
  std::string escaped_;
  std::string_view view_;
};

}  // namespace wstest::server::net
