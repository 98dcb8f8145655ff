// The file writer without rotation: configuration, opening counts, the line format, the level
// filter, counting, and the closed state.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "log/detail/file_writer.hpp"
#include "tests/log/file_fixtures.hpp"

namespace wstest::logtest {
namespace {

using log::Err;
using log::FileLogWriter;
using Writer = FileLogWriter::Impl;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
    s.replace(p, from.size(), to);
  return s;
}

struct ConfigCase {
  const char* name;
  const char* config;  // "$F" stands for a log file in a fresh directory
  const char* error;   // a text the error must contain; nullptr for success
  std::int32_t maxlines = 1000000;
  std::int32_t maxsize = 268435456;
  bool daily = true;
  std::int64_t maxdays = 7;
  bool rotate = true;
  std::int32_t level = 0;
};

const ConfigCase kConfigCases[] = {
    {"defaults", R"({"filename":"$F"})", nullptr},
    {"every key in odd letter case",
     R"({"FileName":"$F","MAXLINES":5,"maxSize":7,"Daily":false,"maxdays":-3,"ROTATE":false,"Level":4})",
     nullptr, 5, 7, false, -3, false, 4},
    {"later key of another case wins", R"({"filename":"nowhere/x","FILENAME":"$F","level":1,"LEVEL":3})",
     nullptr, 1000000, 268435456, true, 7, true, 3},
    {"unknown keys ignored", R"({"filename":"$F","color":"red","nested":{"a":[1]}})", nullptr},
    {"null value leaves the default", R"({"filename":"$F","maxlines":null})", nullptr},
    {"32-bit edges", R"({"filename":"$F","maxlines":-2147483648,"maxsize":2147483647})", nullptr,
     INT32_MIN, INT32_MAX},
    {"64-bit maxdays", R"({"filename":"$F","maxdays":9223372036854775807})", nullptr, 1000000,
     268435456, true, INT64_MAX},
    {"maxsize beyond 32 bits", R"({"filename":"$F","maxsize":3221225472})",
     "configuration: \"maxsize\" must be a whole number from -2147483648 to 2147483647, not 3221225472"},
    {"maxlines below 32 bits", R"({"filename":"$F","maxlines":-2147483649})",
     "\"maxlines\" must be a whole number from -2147483648 to 2147483647, not -2147483649"},
    {"maxdays beyond 64 bits", R"({"filename":"$F","maxdays":9223372036854775808})",
     "\"maxdays\" must be a whole number from -9223372036854775808 to 9223372036854775807, not 9223372036854775808"},
    {"fraction", R"({"filename":"$F","maxlines":1.5})", "\"maxlines\" must be a whole number from -2147483648 to 2147483647, not 1.5"},
    {"exponent", R"({"filename":"$F","level":1e3})", "\"level\" must be a whole number"},
    {"number as string", R"({"filename":"$F","maxlines":"5"})",
     "\"maxlines\" must be a whole number from -2147483648 to 2147483647, not a string"},
    {"number for bool", R"({"filename":"$F","daily":1})", "configuration: \"daily\" must be true or false, not 1"},
    {"number for filename", R"({"filename":5})", "configuration: \"filename\" must be a string, not 5"},
    {"not an object", R"([{"filename":"$F"}])", "configuration must be a JSON object, not an array"},
    {"malformed", R"({"filename":"$F")", "configuration is not valid JSON at byte "},
    {"empty text", "", "configuration is not valid JSON at byte 1: "},
    {"empty object", "{}", "config must have filename"},
    {"empty filename", R"({"filename":""})", "config must have filename"},
    {"directory missing", R"({"filename":"$F/none/x.log"})", "No such file or directory"},
};

TEST(FileWriterConfig, DecodesOverDefaultsOrFailsClearly) {
  for (const ConfigCase& c : kConfigCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto file = dir.path() / "w.log";
    Writer w;
    const Err err = w.Init(replaceAll(c.config, "$F", file.string()));
    if (c.error != nullptr) {
      ASSERT_TRUE(err);
      EXPECT_NE(err.text().find(c.error), std::string::npos) << err.text();
      if (std::string_view(c.error) != "No such file or directory") {
        EXPECT_FALSE(std::filesystem::exists(file)) << "nothing is opened on a decoding error";
      }
      continue;
    }
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(w.Filename, file.string());
    EXPECT_EQ(w.Maxlines, c.maxlines);
    EXPECT_EQ(w.Maxsize, c.maxsize);
    EXPECT_EQ(w.Daily, c.daily);
    EXPECT_EQ(w.Maxdays, c.maxdays);
    EXPECT_EQ(w.Rotate, c.rotate);
    EXPECT_EQ(w.Level, c.level);
    EXPECT_TRUE(std::filesystem::exists(file));
  }
}

TEST(FileWriterConfig, TypedOptionsHaveTheFieldsAndDefaultsOfTheJsonKeys) {
  struct Case {
    const char* name;
    log::FileWriterOptions options;  // "$F" in the file name as in the JSON text
    const char* config;
  };
  const Case cases[] = {
      {"defaults", {.filename = "$F"}, R"({"filename":"$F"})"},
      {"every field", {"$F", 5, 7, false, -3, false, 4},
       R"({"filename":"$F","maxlines":5,"maxsize":7,"daily":false,"maxdays":-3,"rotate":false,"level":4})"},
      {"empty file name", {}, "{}"},
      {"directory missing", {.filename = "$F/none/x.log"}, R"({"filename":"$F/none/x.log"})"},
  };
  const auto fields = [](const log::FileWriterOptions& o) {
    return std::tie(o.filename, o.maxlines, o.maxsize, o.daily, o.maxdays, o.rotate, o.level);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string file = (dir.path() / "w.log").string();
    log::FileWriterOptions options = c.options;
    options.filename = replaceAll(options.filename, "$F", file);
    FileLogWriter typed;
    FileLogWriter fromText;
    const Err typedErr = typed.Init(options);
    EXPECT_EQ(typedErr, fromText.Init(replaceAll(c.config, "$F", file)));
    EXPECT_EQ(fields(typed.options()), fields(fromText.options()));
    if (!typedErr) {
      EXPECT_EQ(typed.filename(), file);
      EXPECT_TRUE(std::filesystem::exists(file));
    }
  }
}

TEST(FileWriterOpen, CountsTheExistingFile) {
  struct Case {
    const char* name;
    std::string content;
    std::int32_t lines;
  };
  std::string big;  // crosses the read buffer's edge many times
  for (int i = 0; i < 30000; ++i) big += "line " + std::to_string(i) + "\n";
  const Case cases[] = {
      {"two lines of 4 bytes", "a\nb\n", 3},
      {"one byte, no line feed", "x", 1},
      {"empty", "", 0},
      {"large", big, 30001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto file = dir.path() / "w.log";
    writeFile(file, c.content);
    Writer w;
    FakeClock clock(localTime(2026, 3, 5));
    w.setClock(clock.fn());
    ASSERT_FALSE(w.Init(R"({"filename":")" + file.string() + R"("})"));
    const auto n = w.counts();
    EXPECT_EQ(n.lines, c.lines);
    EXPECT_EQ(n.size, static_cast<std::int32_t>(c.content.size()));
    EXPECT_EQ(n.opendate, 5);
  }
}

TEST(FileWriterOpen, CreatesMissingFileWithMode0660AndAppendsToExisting) {
  TempDir dir;
  const auto fresh = dir.path() / "fresh.log";
  {
    const mode_t old = ::umask(0);
    Writer w;
    const Err err = w.Init(R"({"filename":")" + fresh.string() + R"("})");
    ::umask(old);
    ASSERT_FALSE(err) << err.text();
    const auto n = w.counts();
    EXPECT_EQ(n.lines, 0);
    EXPECT_EQ(n.size, 0);
  }
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);

  const auto existing = dir.path() / "existing.log";
  writeFile(existing, "earlier content\n");
  Writer w;
  w.setClock(FakeClock(localTime(2026, 3, 5, 7, 8, 9)).fn());
  ASSERT_FALSE(w.Init(R"({"filename":")" + existing.string() + R"("})"));
  w.WriteMsg("[I] new", 0, log::INFO);
  EXPECT_EQ(readFile(existing), "earlier content\n2026/03/05 07:08:09 [I] new\n");
}

TEST(FileWriterWrite, LineFormatAndCounting) {
  struct Case {
    const char* name;
    std::string msg;
    std::string line;  // what the file gains
  };
  const Case cases[] = {
      {"plain", "abc", "2026/03/05 07:08:09 abc\n"},
      {"trailing line feed gets another", "abc\n", "2026/03/05 07:08:09 abc\n\n"},
      {"empty message", "", "2026/03/05 07:08:09 \n"},
      {"line feeds inside count as one line", "a\nb\nc", "2026/03/05 07:08:09 a\nb\nc\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto file = dir.path() / "w.log";
    Writer w;
    w.setClock(FakeClock(localTime(2026, 3, 5, 7, 8, 9)).fn());
    ASSERT_FALSE(w.Init(R"({"filename":")" + file.string() + R"("})"));
    EXPECT_FALSE(w.WriteMsg(c.msg, 0, log::INFO));
    EXPECT_EQ(readFile(file), c.line);
    const auto n = w.counts();
    EXPECT_EQ(n.lines, 1);
    EXPECT_EQ(n.size, static_cast<std::int32_t>(c.msg.size() + 24));
  }
}

TEST(FileWriterWrite, HeaderIsLocalTimeOfTheZoneInEffect) {
  // The second run of these tests sets TZ (see tests/log/CMakeLists.txt) to a zone whose
  // offset from UTC is known here.
  const char* tz = std::getenv("TZ");
  if (tz == nullptr || std::string_view(tz) != "Asia/Kathmandu") {
    GTEST_SKIP() << "TZ is not a zone of known offset in this run";
  }
  const long offset = 5 * 3600 + 45 * 60;
  std::tm utc{};
  utc.tm_year = 2026 - 1900;
  utc.tm_mon = 11;
  utc.tm_mday = 31;
  utc.tm_hour = 18;
  utc.tm_min = 30;
  const std::time_t t = ::timegm(&utc);
  std::tm local{};
  ::localtime_r(&t, &local);
  ASSERT_EQ(local.tm_gmtoff, offset) << "TZ=" << tz << " is not in effect (is tzdata installed?)";
  TempDir dir;
  const auto file = dir.path() / "w.log";
  Writer w;
  w.setClock(FakeClock(std::chrono::system_clock::from_time_t(t)).fn());
  ASSERT_FALSE(w.Init(R"({"filename":")" + file.string() + R"("})"));
  w.WriteMsg("m", 0, log::INFO);
  // 18:30 UTC on the last day of 2026 is a quarter past midnight of the new year there.
  EXPECT_EQ(readFile(file), "2027/01/01 00:15:00 m\n");
}

TEST(FileWriterWrite, ReopenCountsEveryLineFeed) {
  TempDir dir;
  const auto file = dir.path() / "w.log";
  const std::string config = R"({"filename":")" + file.string() + R"("})";
  {
    Writer w;
    ASSERT_FALSE(w.Init(config));
    w.WriteMsg("a\nb", 0, log::INFO);
    w.WriteMsg("c", 0, log::INFO);
    EXPECT_EQ(w.counts().lines, 2);
    w.Flush();
    w.Destroy();
  }
  Writer again;
  ASSERT_FALSE(again.Init(config));
  EXPECT_EQ(again.counts().lines, 4);  // three line feeds, plus one
  EXPECT_EQ(again.counts().size, static_cast<std::int32_t>(readFile(file).size()));
}

TEST(FileWriterWrite, LevelFilter) {
  struct Case {
    std::int32_t writerLevel;
    std::int32_t msgLevel;
    bool written;
  };
  const Case cases[] = {
      {0, log::INFO, true},         {1, log::INFO, true},   {1, log::ERROR, true},
      {3, log::INFO, false},        {3, log::ERROR, true},  {5, log::INFO, false},
      {5, log::ERROR, false},       {4, log::ERROR, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "writer level " << c.writerLevel << ", message level "
                                    << c.msgLevel);
    TempDir dir;
    const auto file = dir.path() / "w.log";
    Writer w;
    ASSERT_FALSE(w.Init(R"({"filename":")" + file.string() + R"(","level":)" +
                        std::to_string(c.writerLevel) + "}"));
    EXPECT_FALSE(w.WriteMsg("m", 0, c.msgLevel));
    EXPECT_EQ(!readFile(file).empty(), c.written);
    EXPECT_EQ(w.counts().lines, c.written ? 1 : 0);
    EXPECT_EQ(w.counts().size, c.written ? 25 : 0);
  }
}

TEST(FileWriterClose, WritesAfterDestroyAreDroppedAndCloseIsNeverRepeated) {
  TempDir dir;
  const auto file = dir.path() / "w.log";
  Writer w;
  FakeClock clock(localTime(2026, 3, 5));
  w.setClock(clock.fn());
  ASSERT_FALSE(w.Init(R"({"filename":")" + file.string() + R"(","maxlines":1})"));
  w.WriteMsg("kept", 0, log::INFO);
  w.Flush();
  w.Destroy();

  // The freed descriptor number is likely handed to the next open; a second close by the
  // writer would take this file away from its owner.
  const int other = ::open((dir.path() / "other").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(other, 0);
  w.Destroy();
  w.Flush();
  clock.set(localTime(2026, 3, 6));  // a rotation would be due on two counts
  EXPECT_FALSE(w.WriteMsg("dropped", 0, log::INFO));
  EXPECT_NE(::fcntl(other, F_GETFD), -1) << "the writer closed a descriptor it no longer owns";
  ::close(other);

  EXPECT_EQ(testing::logMessages(readFile(file)), std::vector<std::string>{"kept"});
  EXPECT_EQ(filesIn(dir.path()).size(), 2u) << "no rotation after Destroy";
}

TEST(FileWriterFactory, MakesAFileWriterWithDefaults) {
  auto out = log::NewFileWriter();
  auto* w = dynamic_cast<FileLogWriter*>(out.get());
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->filename(), "");
  EXPECT_EQ(w->options().maxlines, 1000000);
  EXPECT_EQ(w->options().level, log::TRACE);
  EXPECT_EQ(out->Init("{}"), Err("config must have filename"));
}

}  // namespace
}  // namespace wstest::logtest
