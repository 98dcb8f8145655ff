#include "server/soft/websocket/utf8.hpp"

#include <cstring>

namespace wstest::server::websocket {

bool Utf8Validator::feed(std::string_view piece) {
  if (failed_) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
  const unsigned char* const end = p + piece.size();
  while (p != end) {
    if (need_ == 0) {
      // Most text is ASCII: eight bytes at a time while none has its top bit set.
      while (end - p >= 8) {
        std::uint64_t eight;
        std::memcpy(&eight, p, sizeof eight);
        if ((eight & 0x8080808080808080u) != 0) break;
        p += 8;
      }
      if (p == end) break;
      const unsigned char b = *p++;
      if (b < 0x80) continue;
      low_ = 0x80;
      high_ = 0xBF;
      if (b >= 0xC2 && b <= 0xDF) {
        need_ = 1;
      } else if (b >= 0xE0 && b <= 0xEF) {
        need_ = 2;
        if (b == 0xE0) low_ = 0xA0;   // below: an overlong form of U+0000 to U+07FF
        if (b == 0xED) high_ = 0x9F;  // above: the surrogates
      } else if (b >= 0xF0 && b <= 0xF4) {
        need_ = 3;
        if (b == 0xF0) low_ = 0x90;   // below: an overlong form of U+0000 to U+FFFF
        if (b == 0xF4) high_ = 0x8F;  // above: beyond U+10FFFF
      } else {
        failed_ = true;  // a continuation byte without its start, C0, C1, or F5 to FF
        return false;
      }
      continue;
    }
    const unsigned char b = *p++;
    if (b < low_ || b > high_) {
      failed_ = true;
      return false;
    }
    --need_;
    low_ = 0x80;
    high_ = 0xBF;
  }
  return true;
}

bool isUtf8(std::string_view text) {
  Utf8Validator v;
  return v.feed(text) && v.complete();
}

}  // namespace wstest::server::websocket
