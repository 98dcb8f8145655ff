/*
 * Escapes client text run by run: bytes that may stay are appended in one piece, up to the next
 * byte that needs an escape.
 */
#include "server/soft/net/client_text.hpp"

#include <algorithm>

namespace wstest::server::net {

namespace {

// Unsigned, since UTF-8 bytes from 0x80 up would be negative in a signed char and pass as below
// 0x20.
bool needsEscape(unsigned char c) { return c < 0x20 || c == 0x7f || c == '\\'; }

bool anyNeedsEscape(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return needsEscape(static_cast<unsigned char>(c)); });
}

}  // namespace

void appendClientText(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t from = 0;  // the start of the bytes that stay as they are
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!needsEscape(c)) continue;
    out.append(text.substr(from, i - from));
    if (c == '\\') {
      out.append("\\\\");
    } else {
      // No terminating null, so sizeof is 4; 0x1b gives the digits 1 and b.
      const char escape[] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xf]};
      out.append(escape, sizeof escape);
    }
    from = i + 1;
  }
  out.append(text.substr(from));
}

ClientText::ClientText(std::string_view text) : view_(text) {
  if (!anyNeedsEscape(text)) return;
  escaped_.reserve(text.size() + 16);
  appendClientText(escaped_, text);
  // Set only after the appending, which may move the buffer as it grows.
  view_ = escaped_;
}

}  // namespace wstest::server::net
