// Client text made fit for a log line: each byte by the rule.

#include "server/soft/net/client_text.hpp"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace wstest::server::net {
namespace {

std::string escaped(std::string_view text) {
  std::string out = "kept ";  // appended to, never replaced
  appendClientText(out, text);
  return out.substr(5);
}

TEST(ClientText, EveryByteByTheRule) {
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    const std::string one(1, static_cast<char>(b));
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02x", b);
    const std::string expected = b < 0x20 || b == 0x7f ? hex : b == '\\' ? "\\\\" : one;
    EXPECT_EQ(escaped(one), expected);
    EXPECT_EQ(ClientText(one).view(), expected);
  }
}

TEST(ClientText, TextAroundTheEscapesStaysAsItIs) {
  struct Case {
    std::string text, logged;
  };
  const Case cases[] = {
      {"", ""},
      {"plain text, [E] and all", "plain text, [E] and all"},
      {"Zo\xc3\xab \xe2\x98\xba, and bytes that are not UTF-8: \xff\xfe\x80",
       "Zo\xc3\xab \xe2\x98\xba, and bytes that are not UTF-8: \xff\xfe\x80"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"one\r\ntwo\n", "one\\x0d\\x0atwo\\x0a"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"\\x0a sent as four characters", "\\\\x0a sent as four characters"},
      {"\\\\", "\\\\\\\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    EXPECT_EQ(escaped(c.text), c.logged);
    EXPECT_EQ(ClientText(c.text).view(), c.logged);
  }
  // Text that needs no escape is handed on as it is, not copied.
  const std::string plain = "nothing to escape";
  EXPECT_EQ(ClientText(plain).view().data(), plain.data());
}

}  // namespace
}  // namespace wstest::server::net
