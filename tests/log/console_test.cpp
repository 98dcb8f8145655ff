// The console writer: its configuration, level filter and lines on standard output.

#include "log/console.hpp"

#include <string>

#include <gtest/gtest.h>

#include "tests/log/file_fixtures.hpp"

namespace wstest::logtest {
namespace {

using log::Err;
using testing::TempDir;

// Runs `body` with standard output captured; returns what it wrote.
template <typename F>
std::string captureStdout(F body) {
  TempDir dir;
  // Declared after the directory, so it is destroyed first, even if the body throws: the capture
  // lets go of its file before the directory that holds it goes.
  testing::StreamCapture out(testing::StdStream::out, dir.path() / "stdout");
  body();
  return out.finish();
}

TEST(ConsoleConfig, AcceptsLevelInAnyCaseAndRefusesBadText) {
  struct Case {
    const char* config;
    const char* error;  // a text the error must contain; nullptr for success
  };
  // Each error text is matched as a part of the message. Byte positions count from 1 and may lie
  // one past the end: the empty text fails at byte 1, and the nine bytes of the last case at byte
  // 10. 2147483648 is one more than a 32-bit level can hold.
  const Case cases[] = {
      {"{}", nullptr},
      {R"({"LeVeL":3,"other":"x"})", nullptr},
      {"", "configuration is not valid JSON at byte 1: "},
      {R"({"level":"3"})",
       "configuration: \"level\" must be a whole number from -2147483648 to 2147483647, not a "
       "string"},
      {R"({"level":2.5})",
       "\"level\" must be a whole number from -2147483648 to 2147483647, not 2.5"},
      {R"({"level":2147483648})", "not 2147483648"},
      {"{\"level\":", "configuration is not valid JSON at byte 10: syntax error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    const Err err = log::NewConsole()->Init(c.config);
    if (c.error == nullptr) {
      EXPECT_FALSE(err) << err.text();
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.text().find(c.error), std::string::npos) << err.text();
    }
  }
}

TEST(ConsoleWrite, LinesOnStandardOutput) {
  struct Case {
    const char* name;
    const char* config;
    std::int32_t level;
    std::string msg;
    std::string body;  // the line without its header; empty: nothing written
  };
  // The tag such as "[I]" is part of the message passed in, not something the writer adds. An
  // empty message still gives "\n", which keeps it distinct from a dropped one, whose expected
  // body is empty.
  const Case cases[] = {
      {"default level writes info", "{}", log::INFO, "[I] hello", "[I] hello\n"},
      {"warn level drops info", R"({"level":3})", log::INFO, "[I] hello", ""},
      {"warn level writes error", R"({"level":3})", log::ERROR, "[E] bad", "[E] bad\n"},
      {"trailing line feed is followed by an empty line", "{}", log::INFO, "x\n", "x\n\n"},
      {"empty message is the header and a line feed", "{}", log::INFO, "", "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = log::NewConsole();
    ASSERT_FALSE(w->Init(c.config));
    Err err;
    // The result is carried out and checked after the capture ends, because a failed check inside
    // it would print into the captured text.
    const std::string out = captureStdout([&] { err = w->WriteMsg(c.msg, 0, c.level); });
    EXPECT_FALSE(err);
    if (c.body.empty()) {
      EXPECT_EQ(out, "");
      continue;
    }
    // The header "2026/03/05 07:08:09 " takes 10 + 1 + 8 + 1 = 20 bytes, so "[I] hello\n" makes 30
    // in all. A wrong size must end the test here, since substr(20) throws on a shorter text.
    ASSERT_EQ(out.size(), 20 + c.body.size()) << out;
    EXPECT_TRUE(testing::isLogHeader(std::string_view(out).substr(0, 20))) << out;
    EXPECT_EQ(out.substr(20), c.body);
  }
}

TEST(ConsoleWrite, TypedLevelFiltersLikeTheJsonKey) {
  for (const std::int32_t level : {log::TRACE, log::WARN, log::FATAL}) {
    SCOPED_TRACE(level);
    log::ConsoleWriter typed;
    typed.Init(log::ConsoleWriterOptions{.level = level});
    log::ConsoleWriter fromText;
    ASSERT_FALSE(fromText.Init(R"({"level":)" + std::to_string(level) + "}"));
    const auto lines = [](log::ConsoleWriter& w) {
      return testing::logMessages(captureStdout([&] {
        w.WriteMsg("[I] info", 0, log::INFO);
        w.WriteMsg("[E] error", 0, log::ERROR);
      }));
    };
    // A message passes when its level is at least the writer's: a level above INFO but not above
    // ERROR keeps just the second line.
    const std::vector<std::string> want =
        level <= log::INFO    ? std::vector<std::string>{"[I] info", "[E] error"}
        : level <= log::ERROR ? std::vector<std::string>{"[E] error"}
                              : std::vector<std::string>{};
    EXPECT_EQ(lines(typed), want);
    EXPECT_EQ(lines(fromText), want);
  }
}

TEST(ConsoleWrite, FlushAndDestroyLeaveStandardOutputUsable) {
  auto w = log::NewConsole();
  ASSERT_FALSE(w->Init("{}"));
  // One capture spans all four calls, so a line lost at Flush or written elsewhere after Destroy
  // would be missing from the result.
  const std::string out = captureStdout([&] {
    w->WriteMsg("one", 0, log::INFO);
    w->Flush();
    w->Destroy();
    w->WriteMsg("two", 0, log::INFO);
  });
  EXPECT_EQ(testing::logMessages(out), (std::vector<std::string>{"one", "two"}));
}

}  // namespace
}  // namespace wstest::logtest
