// How the file writer's reports quote its file name.

#include "log/detail/quote.hpp"

#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace wstest::logtest {
namespace {

TEST(Quote, EscapesLikeTheReportNeeds) {
  const std::pair<std::string, std::string> cases[] = {
      {"log/websocket.log", R"("log/websocket.log")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r", R"("\n\t\r")"},
      {"\x01\x7f", R"("\x01\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", R"("bad\xff")"},
      {"", R"("")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(log::detail::quote(in), want) << in;
}

}  // namespace
}  // namespace wstest::logtest
