#pragma once
// Whether bytes are UTF-8 text, checked as they arrive: a text message's frames, each in the
// pieces the network gives.

#include <cstdint>
#include <string_view>

namespace wstest::server::websocket {

// UTF-8 as RFC 3629 defines it: each character in its shortest form (no overlong one, such as
// C0 80 for U+0000), none among the surrogates U+D800 to U+DFFF, none above U+10FFFF, and no
// byte that can neither start nor continue a character (C0, C1, F5 to FF, or a continuation
// byte without its start). A character may be split between two pieces.
class Utf8Validator {
 public:
  // Takes the next piece; false as soon as the text so far can no longer be UTF-8, whatever
  // follows. Once false, it stays false.
  bool feed(std::string_view piece);
  // Whether the text so far is UTF-8 and ends between two characters: what a whole text must.
  bool complete() const { return need_ == 0 && !failed_; }
  // For the next text.
  void reset() { *this = Utf8Validator(); }

 private:
  std::uint8_t need_ = 0;    // continuation bytes still to come for the character begun
  std::uint8_t low_ = 0x80;  // the range of the next one: narrower after some first bytes
  std::uint8_t high_ = 0xBF;
  bool failed_ = false;
};

// Whether `text` is whole UTF-8 text.
bool isUtf8(std::string_view text);

}  // namespace wstest::server::websocket
