// The file writer without rotation: configuration, opening counts, the line format, the level
// filter, counting, and the closed state. Every test that writes a line runs on a fixed clock:
// with the system's, a run that crosses local midnight would rotate the file under it.

#include "log/detail/file_writer.hpp"

#include <cstdlib>
#include <ctime>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "tests/log/file_fixtures.hpp"

namespace wstest::logtest {
namespace {

using log::Err;
using log::FileLogWriter;
using Writer = FileLogWriter::Impl;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// The search resumes behind the inserted text, so a replacement that itself contains `from` is not
// expanded again. `from` must not be empty: an empty text is found at every position and the loop
// would not end.
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
    s.replace(p, from.size(), to);
  return s;
}

// One row of the table below, filled by position: a row may stop after the last value that differs
// from the defaults, so the order of the fields matters. The default member values are themselves
// expectations, namely what the writer must hold for a key that the text leaves out.
struct ConfigCase {
  const char* name;
  const char* config;  // "$F" stands for a log file in a fresh directory
  // Compared as a substring, so a row may give just the telling part of a long message.
  const char* error;   // a text the error must contain; nullptr for success
  std::int32_t maxlines = 1000000;
  std::int32_t maxsize = 268435456;
  bool daily = true;
  std::int64_t maxdays = 7;
  bool rotate = true;
  std::int32_t level = 0;
};

// The number rows sit on both sides of each limit: 2147483647 is accepted for maxsize while
// 3221225472 (3 * 2^30) is refused, and maxdays takes INT64_MAX but not one more. Refused values
// must appear in the message as they were written, 1.5 included.
const ConfigCase kConfigCases[] = {
    {"defaults", R"({"filename":"$F"})", nullptr},
    {"every key in odd letter case",
     R"({"FileName":"$F","MAXLINES":5,"maxSize":7,"Daily":false,"maxdays":-3,"ROTATE":false,"Level":4})",
     nullptr, 5, 7, false, -3, false, 4},
    {"later key of another case wins",
     R"({"filename":"nowhere/x","FILENAME":"$F","level":1,"LEVEL":3})", nullptr, 1000000, 268435456,
     true, 7, true, 3},
    {"unknown keys ignored", R"({"filename":"$F","color":"red","nested":{"a":[1]}})", nullptr},
    {"null value leaves the default", R"({"filename":"$F","maxlines":null})", nullptr},
    {"32-bit edges", R"({"filename":"$F","maxlines":-2147483648,"maxsize":2147483647})", nullptr,
     INT32_MIN, INT32_MAX},
    {"64-bit maxdays", R"({"filename":"$F","maxdays":9223372036854775807})", nullptr, 1000000,
     268435456, true, INT64_MAX},
    {"maxsize beyond 32 bits", R"({"filename":"$F","maxsize":3221225472})",
     "configuration: \"maxsize\" must be a whole number from -2147483648 to 2147483647, not "
     "3221225472"},
    {"maxlines below 32 bits", R"({"filename":"$F","maxlines":-2147483649})",
     "\"maxlines\" must be a whole number from -2147483648 to 2147483647, not -2147483649"},
    {"maxdays beyond 64 bits", R"({"filename":"$F","maxdays":9223372036854775808})",
     "\"maxdays\" must be a whole number from -9223372036854775808 to 9223372036854775807, not "
     "9223372036854775808"},
    {"fraction", R"({"filename":"$F","maxlines":1.5})",
     "\"maxlines\" must be a whole number from -2147483648 to 2147483647, not 1.5"},
    {"exponent", R"({"filename":"$F","level":1e3})", "\"level\" must be a whole number"},
    {"number as string", R"({"filename":"$F","maxlines":"5"})",
     "\"maxlines\" must be a whole number from -2147483648 to 2147483647, not a string"},
    {"number for bool", R"({"filename":"$F","daily":1})",
     "configuration: \"daily\" must be true or false, not 1"},
    {"number for filename", R"({"filename":5})",
     "configuration: \"filename\" must be a string, not 5"},
    {"not an object", R"([{"filename":"$F"}])",
     "configuration must be a JSON object, not an array"},
    {"malformed", R"({"filename":"$F")", "configuration is not valid JSON at byte "},
    {"empty text", "", "configuration is not valid JSON at byte 1: "},
    {"empty object", "{}", "config must have filename"},
    {"empty filename", R"({"filename":""})", "config must have filename"},
    {"directory missing", R"({"filename":"$F/none/x.log"})", "No such file or directory"},
};

// Each row gets a directory and a writer of its own, so no file or setting carries over to the
// next. An ASSERT that fails ends the whole table, not just its row; the trace tells which row it
// was.
TEST(FileWriterConfig, DecodesOverDefaultsOrFailsClearly) {
  for (const ConfigCase& c : kConfigCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto file = dir.path() / "w.log";
    Writer w;
    // The path lands inside a JSON string literal, where a backslash would start an escape, hence
    // inJson.
    const Err err = w.Init(replaceAll(c.config, "$F", inJson(file.string())));
    if (c.error != nullptr) {
      ASSERT_TRUE(err);
      EXPECT_NE(err.text().find(c.error), std::string::npos) << err.text();
      // The missing directory is the one row that decodes well and fails only when the file is
      // opened, so the check on decoding errors leaves it out.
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

// The same settings go in once as a struct and once as JSON text, and both writers must end alike,
// in their error as well as in their options.
TEST(FileWriterConfig, TypedOptionsHaveTheFieldsAndDefaultsOfTheJsonKeys) {
  struct Case {
    const char* name;
    log::FileWriterOptions options;  // "$F" in the file name as in the JSON text
    const char* config;
  };
  const Case cases[] = {
      {"defaults", {.filename = "$F"}, R"({"filename":"$F"})"},
      {"every field",
       {"$F", 5, 7, false, -3, false, 4},
       R"({"filename":"$F","maxlines":5,"maxsize":7,"daily":false,"maxdays":-3,"rotate":false,"level":4})"},
      {"empty file name", {}, "{}"},
      {"directory missing", {.filename = "$F/none/x.log"}, R"({"filename":"$F/none/x.log"})"},
  };
  // std::tie keeps references into its argument, so the tuple must be used up within the
  // expression that makes it, as the comparison below does. A new option needs an entry here, or a
  // difference in it goes unnoticed.
  const auto fields = [](const log::FileWriterOptions& o) {
    return std::tie(o.filename, o.maxlines, o.maxsize, o.daily, o.maxdays, o.rotate, o.level);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string file = (dir.path() / "w.log").string();
    log::FileWriterOptions options = c.options;
    // The struct takes the path as it is; only the JSON text below needs it escaped.
    options.filename = replaceAll(options.filename, "$F", file);
    FileLogWriter typed;
    FileLogWriter fromText;
    const Err typedErr = typed.Init(options);
    EXPECT_EQ(typedErr, fromText.Init(replaceAll(c.config, "$F", inJson(file))));
    // Compared after a failed Init too: both forms must leave the same options behind when they
    // are refused.
    EXPECT_EQ(fields(typed.options()), fields(fromText.options()));
    if (!typedErr) {
      EXPECT_EQ(typed.filename(), file);
      EXPECT_TRUE(std::filesystem::exists(file));
    }
  }
}

// A file that is not empty counts one line more than it has line feeds: "a\nb\n" gives 2 + 1 = 3
// and "x" gives 0 + 1 = 1. An empty file counts 0.
TEST(FileWriterOpen, CountsTheExistingFile) {
  struct Case {
    const char* name;
    std::string content;
    std::int32_t lines;
  };
  // 30000 lines of 6 bytes plus their digits make 318890 bytes.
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
    ASSERT_FALSE(w.Init(writerConfig(file)));
    const auto n = w.counts();
    EXPECT_EQ(n.lines, c.lines);
    EXPECT_EQ(n.size, static_cast<std::int32_t>(c.content.size()));
    // The opening date is kept as the day of the month: 5 for March 5.
    EXPECT_EQ(n.opendate, 5);
  }
}

TEST(FileWriterOpen, CreatesMissingFileWithMode0660) {
  if (const char* why = testing::whyNoModeBits()) GTEST_SKIP() << why;
  TempDir dir;
  const auto fresh = dir.path() / "fresh.log";
  {
    // The system clears the umask's bits from the mode a file is created with: under 022, a
    // requested 0660 would end as 0640. With a mask of 0 the file shows the mode the writer asked
    // for. The mask belongs to the whole process, so it is confined to this block.
    const testing::ScopedUmask noMask(0);
    Writer w;
    const Err err = w.Init(writerConfig(fresh));
    ASSERT_FALSE(err) << err.text();
    const auto n = w.counts();
    EXPECT_EQ(n.lines, 0);
    EXPECT_EQ(n.size, 0);
  }
  namespace fs = std::filesystem;
  // Compared for equality, so a bit too many, such as read for others, fails as surely as a
  // missing one.
  EXPECT_EQ(fs::status(fresh).permissions(), fs::perms::owner_read | fs::perms::owner_write |
                                                 fs::perms::group_read | fs::perms::group_write);
}

TEST(FileWriterOpen, AppendsToAnExistingFile) {
  TempDir dir;
  const auto existing = dir.path() / "existing.log";
  writeFile(existing, "earlier content\n");
  Writer w;
  // The FakeClock is a temporary and gone after this statement; the function from fn() has to work
  // without it. Tests that move the time later keep the clock in a variable instead.
  w.setClock(FakeClock(localTime(2026, 3, 5, 7, 8, 9)).fn());
  ASSERT_FALSE(w.Init(writerConfig(existing)));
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
    ASSERT_FALSE(w.Init(writerConfig(file)));
    EXPECT_FALSE(w.WriteMsg(c.msg, 0, log::INFO));
    EXPECT_EQ(readFile(file), c.line);
    const auto n = w.counts();
    EXPECT_EQ(n.lines, 1);
    // The counted size is the message plus 24, which is not what the file gains: a line adds a
    // 20-byte header and a line feed, so "abc" counts as 27 while the file grows by 24.
    EXPECT_EQ(n.size, static_cast<std::int32_t>(c.msg.size() + 24));
  }
}

TEST(FileWriterWrite, HeaderIsLocalTimeOfTheZoneInEffect) {
  // The second run of these tests sets TZ (see tests/log/CMakeLists.txt) to a zone 5:45 ahead
  // of UTC, by its name where the C library reads zone names, in the C runtime's own form on
  // Windows.
  const char* tz = std::getenv("TZ");
  const std::string_view zone = tz != nullptr ? tz : "";
  if (zone != "Asia/Kathmandu" && zone != "NPT-5:45") {
    GTEST_SKIP() << "TZ is not a zone of known offset in this run";
  }
  const std::time_t t = 1'798'741'800;        // 2026-12-31 18:30:00 UTC
  // localtime returns a pointer to storage that later calls may overwrite, so the result is copied
  // at once.
  const std::tm local = *std::localtime(&t);  // the C library's view, apart from the writer's
  // tm counts years from 1900 and months from 0. Stopping here reports a zone that did not load as
  // such, not as a wrong header from the writer.
  ASSERT_EQ(
      std::make_tuple(local.tm_year, local.tm_mon, local.tm_mday, local.tm_hour, local.tm_min),
      std::make_tuple(2027 - 1900, 0, 1, 0, 15))
      << "TZ=" << zone << " is not in effect (is tzdata installed?)";
  TempDir dir;
  const auto file = dir.path() / "w.log";
  Writer w;
  w.setClock(FakeClock(std::chrono::system_clock::from_time_t(t)).fn());
  ASSERT_FALSE(w.Init(writerConfig(file)));
  w.WriteMsg("m", 0, log::INFO);
  // 18:30 UTC on the last day of 2026 is a quarter past midnight of the new year there.
  EXPECT_EQ(readFile(file), "2027/01/01 00:15:00 m\n");
}

// A clock before 1970, which Windows' local calendar refuses: the header still names the real
// day (in local time where the system tells it, else in UTC), never a made-up one.
TEST(FileWriterWrite, HeaderOfATimeBefore1970NamesItsDay) {
  TempDir dir;
  const auto file = dir.path() / "w.log";
  Writer w;
  const std::time_t t = -14'182'940;  // 1969-07-20 20:17:40 UTC
  w.setClock(FakeClock(std::chrono::system_clock::from_time_t(t)).fn());
  ASSERT_FALSE(w.Init(writerConfig(file)));
  w.WriteMsg("m", 0, log::INFO);
  const std::string line = readFile(file);
  // Every zone's offset is whole minutes within a day: the 20th or the 21st, 40 seconds past.
  EXPECT_TRUE(line.starts_with("1969/07/20 ") || line.starts_with("1969/07/21 ")) << line;
  // The date, a space and "HH:MM" take 10 + 1 + 5 = 16 characters, so the rest starts at the
  // seconds, which no zone changes.
  EXPECT_EQ(line.substr(16), ":40 m\n") << line;
}

// While writing, a message counts as one line whatever it contains; on opening, the file's line
// feeds are counted. The same content therefore gives 2 before and 4 after, and the size becomes
// the file's real one.
TEST(FileWriterWrite, ReopenCountsEveryLineFeed) {
  TempDir dir;
  const auto file = dir.path() / "w.log";
  const std::string config = writerConfig(file);
  // Both writers share one time, so the second finds no change of day.
  const FakeClock clock(localTime(2026, 3, 5));
  {
    Writer w;
    w.setClock(clock.fn());
    ASSERT_FALSE(w.Init(config));
    w.WriteMsg("a\nb", 0, log::INFO);
    w.WriteMsg("c", 0, log::INFO);
    EXPECT_EQ(w.counts().lines, 2);
    w.Flush();
    // The first writer lets go of the file before the second opens and counts it.
    w.Destroy();
  }
  Writer again;
  again.setClock(clock.fn());
  ASSERT_FALSE(again.Init(config));
  EXPECT_EQ(again.counts().lines, 4);  // three line feeds, plus one
  EXPECT_EQ(again.counts().size, static_cast<std::int32_t>(readFile(file).size()));
}

// A message is written when its level is at least the writer's: ERROR passes at writer level 4 and
// is dropped at 5.
TEST(FileWriterWrite, LevelFilter) {
  struct Case {
    std::int32_t writerLevel;
    std::int32_t msgLevel;
    bool written;
  };
  const Case cases[] = {
      {0, log::INFO, true},  {1, log::INFO, true},  {1, log::ERROR, true},  {3, log::INFO, false},
      {3, log::ERROR, true}, {5, log::INFO, false}, {5, log::ERROR, false}, {4, log::ERROR, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "writer level " << c.writerLevel << ", message level " << c.msgLevel);
    TempDir dir;
    const auto file = dir.path() / "w.log";
    Writer w;
    w.setClock(FakeClock(localTime(2026, 3, 5)).fn());
    ASSERT_FALSE(w.Init(writerConfig(file, R"("level":)" + std::to_string(c.writerLevel))));
    // A filtered message is not an error, and it leaves both counts untouched.
    EXPECT_FALSE(w.WriteMsg("m", 0, c.msgLevel));
    EXPECT_EQ(!readFile(file).empty(), c.written);
    EXPECT_EQ(w.counts().lines, c.written ? 1 : 0);
    // One byte of message plus the 24 counted for each line.
    EXPECT_EQ(w.counts().size, c.written ? 25 : 0);
  }
}

TEST(FileWriterClose, WritesAfterDestroyAreDroppedAndCloseIsNeverRepeated) {
  TempDir dir;
  const auto file = dir.path() / "w.log";
  Writer w;
  FakeClock clock(localTime(2026, 3, 5));
  w.setClock(clock.fn());
  // With a limit of one line, "kept" already fills the file, so the next write would call for a
  // rotation if the writer were still open.
  ASSERT_FALSE(w.Init(writerConfig(file, R"("maxlines":1)")));
  w.WriteMsg("kept", 0, log::INFO);
  w.Flush();
  w.Destroy();

  // The freed descriptor (or handle) is likely handed to the next open; a second close by the
  // writer would take this file away from its owner.
  log::detail::FileSystem& system = *log::detail::systemFileSystem();
  // Has to come between the two Destroy calls: only then can the new file receive the number that
  // the first one freed.
  const log::detail::File other = system.openAppend((dir.path() / "other").string());
  ASSERT_NE(other, log::detail::kNoFile);
  w.Destroy();
  w.Flush();
  clock.set(localTime(2026, 3, 6));  // a rotation would be due on two counts
  EXPECT_FALSE(w.WriteMsg("dropped", 0, log::INFO));
  log::detail::FileInfo info;
  // examine succeeds only while the file is still open, so 0 shows that the second Destroy and the
  // Flush left it alone.
  EXPECT_EQ(system.examine(other, info), 0) << "the writer closed a file it no longer owns";
  system.close(other);

  EXPECT_EQ(testing::logMessages(readFile(file)), std::vector<std::string>{"kept"});
  // The two are w.log and "other"; a rotation would have added a third.
  EXPECT_EQ(filesIn(dir.path()).size(), 2u) << "no rotation after Destroy";
}

// The defaults must be in place before any Init, and the interface's Init must reach the file
// writer: its own error for a missing filename comes back.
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
