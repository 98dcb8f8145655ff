// The clean-up's lexical path operations: which directory it walks and which names it judges.

#include "log/detail/path.hpp"

#include <string>

#include <gtest/gtest.h>

#include "log/detail/fs.hpp"

namespace wstest::logtest {
namespace {

using log::detail::baseOf;
using log::detail::cleanFilePath;
using log::detail::dirOf;
using log::detail::join;

TEST(Path, CleaningKeepsWhatARelativePathMayMean) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"./", "."},
      {"a//b/./c/", "a/b/c"},
      {"a/b/../c", "a/c"},
      {"a/..", "."},
      {"../a", "../a"},  // above where it starts: kept
      {"a/../../b", "../b"},
      {"../../a/..", "../.."},
      {"/../a", "/a"},  // nothing is above the root
      {"//a/", "/a"},
      {"/", "/"},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanFilePath(c.in), c.want) << c.in;
}

TEST(Path, DirectoryAndLastElement) {
  struct Case {
    const char* path;
    const char* dir;
    const char* base;
  };
  const Case cases[] = {
      {"websocket.log", ".", "websocket.log"},
      {"log/websocket.log", "log", "websocket.log"},
      {"./log//websocket.log", "log", "websocket.log"},
      {"/websocket.log", "/", "websocket.log"},
      {"a/b/", "a/b", "b"},
      {"/", "/", "/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dirOf(c.path), c.dir) << c.path;
    EXPECT_EQ(baseOf(c.path), c.base) << c.path;
  }
  // The platform's other separator, where it has one, counts the same.
  if (log::detail::isPathSeparator('\\')) {
    EXPECT_EQ(dirOf("log\\sub\\websocket.log"), "log/sub");
    EXPECT_EQ(baseOf("log\\websocket.log"), "websocket.log");
  } else {
    EXPECT_EQ(dirOf("log\\websocket.log"), ".");
    EXPECT_EQ(baseOf("log\\websocket.log"), "log\\websocket.log");
  }
}

TEST(Path, JoinPutsNoDotInFrontAndNoSecondSlash) {
  EXPECT_EQ(join(".", "a.log"), "a.log");
  EXPECT_EQ(join("/", "a.log"), "/a.log");
  EXPECT_EQ(join("log", "a.log"), "log/a.log");
  EXPECT_EQ(join(dirOf("log/websocket.log"), "websocket.log.2027-01-04.001"),
            "log/websocket.log.2027-01-04.001");
}

}  // namespace
}  // namespace wstest::logtest
