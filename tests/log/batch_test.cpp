// The file writer's batches, as a buffered logger's dispatcher hands them over: the same files,
// lines, counts and reports as the messages written one by one, the lines between rotations in
// one write, rotations and short writes inside a batch, and the buffered logger end to end.

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "log/detail/file_writer.hpp"
#include "tests/log/file_fixtures.hpp"

namespace wstest::logtest {
namespace {

using Message = log::LoggerInterface::Message;
using Writer = log::FileLogWriter::Impl;
using testing::readFile;
using testing::TempDir;
using Files = std::map<std::string, std::string>;
using Logs = std::map<std::string, std::vector<std::string>>;

std::vector<Message> infos(const std::vector<std::string>& texts) {
  std::vector<Message> out;
  for (const std::string& t : texts) out.push_back(Message{t, 0, log::INFO});
  return out;
}

std::vector<std::string> numbered(const char* prefix, int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back(fmt::format("{}{}", prefix, i));
  return out;
}

Logs messagesIn(const Files& files) {
  Logs out;
  for (const auto& [name, text] : files) out[name] = testing::logMessages(text);
  return out;
}

class Batch : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directory(logDir_); }

  // A writer on w.log in the log directory with the given extra settings, on the fake clock and
  // file system. The clean-up that a rotation starts finds nothing old: the files are written at
  // the system's time, which the fake clock may be far from.
  std::unique_ptr<Writer> open(const std::string& settings) {
    auto w = std::make_unique<Writer>();
    w->setClock(clock_.fn());
    w->setFileSystem(fs_);
    const std::string more =
        settings.empty() ? R"("maxdays":1000000)" : settings + R"(,"maxdays":1000000)";
    const log::Err e = w->Init(writerConfig(file_, more));
    EXPECT_FALSE(e) << e.text();
    return w;
  }

  static std::string rotated(int num) { return fmt::format("w.log.2026-03-05.{:03d}", num); }
  static std::string line(const std::string& msg) { return kHead + msg + "\n"; }

  TempDir tmp_;
  std::filesystem::path logDir_ = tmp_.path() / "log";
  std::filesystem::path file_ = logDir_ / "w.log";
  FakeClock clock_{localTime(2026, 3, 5, 7, 8, 9)};
  std::shared_ptr<FaultyFs> fs_ = std::make_shared<FaultyFs>();
};

// What a run left behind: the files, the counts and what went to standard error.
struct Outcome {
  Files files;
  Writer::Counts counts;
  std::string err;
  friend bool operator==(const Outcome& a, const Outcome& b) {
    return a.files == b.files && a.counts.lines == b.counts.lines &&
           a.counts.size == b.counts.size && a.counts.opendate == b.counts.opendate &&
           a.err == b.err;
  }
  friend std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    for (const auto& [name, text] : o.files) os << name << ": " << text.size() << " bytes\n";
    return os << "lines " << o.counts.lines << ", size " << o.counts.size << ", stderr:\n" << o.err;
  }
};

TEST_F(Batch, WritesWhatTheMessagesOneByOneWouldWrite) {
  struct Case {
    const char* name;
    std::string settings;
    std::vector<Message> messages;
    FaultyFs::Plan rename, open;
    bool nextDay = false;  // the clock moves to the next day after Init
  };
  const std::vector<std::string> eight = numbered("m", 8);
  const std::vector<std::string> sized = numbered("size-", 5);  // 30 counted bytes each
  const std::vector<std::string> seven = numbered("m", 7);
  const std::vector<std::string> many =
      numbered("a line of some sixty bytes, like a request's: ", 3000);
  const std::vector<Message> levels = {{"info", 0, log::INFO},
                                       {"error", 3, log::ERROR},
                                       {"trace", 0, log::TRACE},
                                       {"warn", 0, log::WARN},
                                       {"info again", 0, log::INFO}};
  const Case cases[] = {
      {"two rotations by lines", R"("maxlines":3)", infos(eight), {}, {}},
      {"rotations by size", R"("maxlines":0,"maxsize":60)", infos(sized), {}, {}},
      {"the first line on a new day rotates", R"("maxlines":0)", infos(eight), {}, {}, true},
      {"refused renames keep the lines in the renamed file",
       R"("maxlines":3)",
       infos(seven),
       {1, 2, EACCES},
       {}},
      {"failed reopens keep the lines in the renamed file",
       R"("maxlines":3)",
       infos(seven),
       {},
       {2, 2, EMFILE}},
      {"only levels from the writer's", R"("level":3,"maxlines":2)", levels, {}, {}},
      {"beyond one write's worth, with rotations", R"("maxlines":1000)", infos(many), {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same directory for both runs, so that the reports name the same file.
    const auto run = [&](bool batched) {
      testing::removeTree(logDir_);
      std::filesystem::create_directory(logDir_);
      fs_ = std::make_shared<FaultyFs>();
      fs_->renamePlan = c.rename;
      fs_->openPlan = c.open;
      clock_.set(localTime(2026, 3, 5, 7, 8, 9));
      auto w = open(c.settings);
      if (c.nextDay) clock_.set(localTime(2026, 3, 6, 7, 8, 9));
      testing::StreamCapture err(testing::StdStream::err, tmp_.path() / "stderr");
      if (batched) {
        w->writeBatch(c.messages);
      } else {
        for (const Message& m : c.messages) w->WriteMsg(m.msg, m.skip, m.level);
      }
      Outcome o{{}, w->counts(), err.finish()};
      o.files = filesIn(logDir_);
      // The writer's end waits for the clean-up that a rotation started, which holds the
      // file-system seam while it walks the directory (and Windows refuses to remove a
      // directory being walked).
      w.reset();
      EXPECT_EQ(fs_.use_count(), 1);
      return o;
    };
    const Outcome oneByOne = run(false);
    const Outcome batched = run(true);
    EXPECT_EQ(batched, oneByOne);
    EXPECT_GT(oneByOne.files.size(), 0u);
  }
}

TEST_F(Batch, LinesBeforeARotationEndTheOldFileAndEachRunOfLinesIsOneWrite) {
  auto w = open(R"("maxlines":3)");
  const std::vector<std::string> texts = numbered("m", 8);
  w->writeBatch(infos(texts));
  EXPECT_EQ(messagesIn(filesIn(logDir_)), (Logs{{rotated(1), {"m1", "m2", "m3"}},
                                                {rotated(2), {"m4", "m5", "m6"}},
                                                {"w.log", {"m7", "m8"}}}));
  EXPECT_EQ(fs_->writes, 3) << "one write for each file's run of lines";
  EXPECT_EQ(w->counts().lines, 2);
  EXPECT_EQ(w->counts().size, 2 * (2 + 24));
}

TEST_F(Batch, AShortWriteKeepsTheWholeLinesCutsThePieceAndTriesTheLinesAfterIt) {
  // The four lines go in one write (call 1), which the system takes only in part; the rest of
  // them (call 2) fails.
  const std::vector<std::string> texts = {"one", "two", "three", "four"};
  const std::size_t two = line("one").size() + line("two").size();
  const std::string piece = kHead.substr(0, 7);
  struct Case {
    const char* name;
    std::size_t taken;  // bytes that call 1 takes
    int failingWrites;  // calls from 2 on that fail
    bool truncateFails;
    std::string expected;
  };
  const Case cases[] = {
      {"in the third line: cut back, the fourth written", two + 7, 1, false,
       line("one") + line("two") + line("four")},
      {"at the end of the second: the third lost, the fourth written", two, 1, false,
       line("one") + line("two") + line("four")},
      {"in the first line: cut back, the others written after it", 7, 1, false,
       line("two") + line("three") + line("four")},
      {"the fourth fails as well", two + 7, 2, false, line("one") + line("two")},
      {"the piece cannot be cut: it is ended before the fourth", two + 7, 1, true,
       line("one") + line("two") + piece + "\n" + line("four")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file_);
    fs_ = std::make_shared<FaultyFs>();
    fs_->shortWrite = 1;
    fs_->shortKeep = c.taken;
    fs_->writePlan = {2, c.failingWrites, ENOSPC};
    if (c.truncateFails) fs_->truncatePlan = {1, 1, EPERM};
    auto w = open("");
    w->writeBatch(infos(texts));
    EXPECT_EQ(readFile(file_), c.expected);
    // Every line was counted before its write, as one by one: a lost line still counts.
    EXPECT_EQ(w->counts().lines, 4);
    EXPECT_EQ(w->counts().size, 3 + 3 + 5 + 4 + 4 * 24);
  }
}

TEST_F(Batch, AFileSizeLimitInsideABatchLeavesOnlyWholeLines) {
  // The real system call: the write that crosses the limit takes what fits, the next ones fail.
  if (const char* why = testing::FileSizeLimit::unsupported()) GTEST_SKIP() << why;
  testing::FileSizeLimit limit;
  auto w = open("");
  w->WriteMsg("before the limit", 0, log::INFO);
  const std::size_t size = readFile(file_).size();
  ASSERT_FALSE(limit.set(size + line("b1").size() + line("b2").size() + 10));
  w->writeBatch(infos({"b1", "b2", "b3: crosses the limit", "b4: lost as well"}));
  ASSERT_FALSE(limit.lift());
  w->writeBatch(infos({"after the limit"}));
  EXPECT_EQ(readFile(file_),
            line("before the limit") + line("b1") + line("b2") + line("after the limit"));
}

// Many callers through a logger with the file output, with a buffer and without (where lines
// of several callers go out as one batch): every line whole, each caller's in its order, and
// each rotated file exactly the line limit.
TEST(FileLogger, ConcurrentCallersLeaveEveryLineWholeInOrderInTheFileItWasCountedFor) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 1500;
  constexpr int kMaxlines = 97;
  for (const std::int64_t capacity : {0, 64}) {
    SCOPED_TRACE(capacity);
    TempDir dir;
    const auto file = dir.path() / "w.log";
    // The system's clock: no day test, so that a run across midnight rotates as any other.
    auto logger = log::makeLogger(capacity);
    ASSERT_FALSE(logger->SetLogger(
        "file", writerConfig(file, fmt::format(R"("maxlines":{},"daily":false)", kMaxlines))));
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
      callers.emplace_back([&logger, t] {
        for (int i = 0; i < kPerThread; ++i) logger->Info("t{} {}", t, i);
      });
    }
    for (auto& c : callers) c.join();
    logger->Close();

    // Rotated files by name (date, then number), the live file last: the order they were
    // written.
    std::vector<std::pair<std::string, std::string>> files;
    for (auto& [name, text] : filesIn(dir.path())) {
      if (name != "w.log") files.emplace_back(name, std::move(text));
    }
    files.emplace_back("w.log", readFile(file));
    std::vector<int> next(kThreads, 0);
    for (std::size_t f = 0; f < files.size(); ++f) {
      const auto& [name, text] = files[f];
      const std::vector<std::string> msgs = testing::logMessages(text);
      if (f + 1 < files.size()) {
        EXPECT_EQ(msgs.size(), static_cast<std::size_t>(kMaxlines)) << name;
      }
      for (const std::string& m : msgs) {
        int t = -1;
        int i = -1;
        ASSERT_EQ(std::sscanf(m.c_str(), "[I] t%d %d", &t, &i), 2) << name << ": " << m;
        ASSERT_TRUE(t >= 0 && t < kThreads) << m;
        ASSERT_EQ(i, next[static_cast<std::size_t>(t)]++) << name << ": " << m;
      }
    }
    EXPECT_EQ(next, std::vector<int>(kThreads, kPerThread));
  }
}

}  // namespace
}  // namespace wstest::logtest
