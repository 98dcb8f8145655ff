// The UTF-8 check of text: the well-known edge cases, whole and in every split.

#include "server/soft/websocket/utf8.hpp"

#include <string>

#include <gtest/gtest.h>

namespace wstest::server::websocket {
namespace {

struct Utf8Case {
  const char* name;
  // A `std::string` and not a `const char*`, so that a case can hold a NUL byte, given with an
  // explicit length.
  std::string text;
  bool utf8;
};

// The refused forms decode to something by plain bit arithmetic, so only the range rules catch
// them. `c0 af` carries the bits of 0x2f, a "/" that fits in one byte, and `f4 90 80 80` those of
// 0x110000, one past the last code point.
const Utf8Case kUtf8Cases[] = {
    {"empty", "", true},
    {"ASCII, longer than a word", "the quick brown fox jumps over the lazy dog", true},
    {"NUL and DEL", std::string("\0\x7f", 2), true},
    {"two bytes: U+0080 and U+07FF", "\xc2\x80\xdf\xbf", true},
    {"three bytes: U+0800, U+D7FF, U+E000 and U+FFFF",
     "\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf", true},
    {"four bytes: U+10000 and U+10FFFF", "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", true},
    {"noncharacters are characters: U+FFFE, U+FDD0", "\xef\xbf\xbe\xef\xb7\x90", true},
    {"a BOM", "\xef\xbb\xbfx", true},
    {"mixed, after ASCII of every length", "abcdefghi\xce\xba\xe1\xbd\xb9\xcf\x83\xce\xbc\xce\xb5",
     true},
    // Overlong forms.
    {"overlong '/' in two bytes", "\xc0\xaf", false},
    {"overlong U+007F in two bytes (C1)", "\xc1\xbf", false},
    {"overlong U+0000 in three bytes", "\xe0\x80\x80", false},
    {"overlong U+07FF in three bytes", "\xe0\x9f\xbf", false},
    {"overlong U+FFFF in four bytes", "\xf0\x8f\xbf\xbf", false},
    // Surrogates, alone and paired.
    {"U+D800", "\xed\xa0\x80", false},
    {"U+DFFF", "\xed\xbf\xbf", false},
    {"a surrogate pair", "\xed\xa0\x80\xed\xb0\x80", false},
    // Beyond U+10FFFF.
    {"U+110000", "\xf4\x90\x80\x80", false},
    {"F5 as a first byte", "\xf5\x80\x80\x80", false},
    {"FF", "a\xff", false},
    {"FE", "\xfe", false},
    // Bytes out of place.
    {"a continuation byte alone", "\x80", false},
    {"a continuation byte after a whole character", "\xc3\xa9\xa9", false},
    {"a start byte followed by ASCII", "\xc3(", false},
    {"a three-byte character interrupted by another start", "\xe2\x82\xe2\x82\xac", false},
    // Truncated at the end.
    {"two bytes, one missing", "ok\xc3", false},
    {"three bytes, one missing", "\xe2\x82", false},
    {"four bytes, one missing", "\xf0\x9f\x98", false},
    {"four bytes, three missing", "\xf0", false},
};

TEST(Utf8Validator, TheEdgeCasesWholeAndSplitAtEveryByte) {
  for (const Utf8Case& c : kUtf8Cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isUtf8(c.text), c.utf8);
    // In two pieces, split at every place: the same answer, and a piece that cannot continue
    // valid text is refused at once.
    for (std::size_t at = 0; at <= c.text.size(); ++at) {
      // A new validator for each split, since its state carries over from one piece to the next.
      // The first and last splits have an empty piece, which must change nothing.
      Utf8Validator v;
      const bool first = v.feed(std::string_view(c.text).substr(0, at));
      const bool second = first && v.feed(std::string_view(c.text).substr(at));
      // Truncated text is refused only here: with "ok\xc3" both pieces are accepted, as more bytes
      // could follow, and `complete()` is what says that one is missing.
      EXPECT_EQ(second && v.complete(), c.utf8) << "split at " << at;
      if (!first) {
        // An empty piece adds no bytes, so a false answer can only come from the refusal
        // remembered earlier.
        EXPECT_FALSE(v.feed("")) << "a refusal stays";
      }
    }
    // A byte at a time.
    Utf8Validator bytes;
    bool ok = true;
    // Once a byte is refused the `&&` stops further feeding, so `ok` stays false to the end.
    for (const char ch : c.text) ok = ok && bytes.feed(std::string_view(&ch, 1));
    EXPECT_EQ(ok && bytes.complete(), c.utf8);
  }
}

TEST(Utf8Validator, InsideACharacterIsNotYetComplete) {
  Utf8Validator v;
  // The first two of the three bytes of U+20AC, valid so far; `ac` then finishes the character.
  EXPECT_TRUE(v.feed("\xe2\x82"));
  EXPECT_FALSE(v.complete());
  EXPECT_TRUE(v.feed("\xac"));
  EXPECT_TRUE(v.complete());
  v.reset();
  EXPECT_TRUE(v.feed("\xf0"));
  EXPECT_FALSE(v.complete());
  // This time the reset comes in the middle of a character: it must drop the pending `f0`, leaving
  // the state of an empty text, which counts as complete.
  v.reset();
  EXPECT_TRUE(v.complete());
}

}  // namespace
}  // namespace wstest::server::websocket
