// Rotation of the file writer: its triggers, the free-name search, failures that must not lose
// lines, concurrent writers, and the clean-up it starts.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "log/detail/file_writer.hpp"
#include "log/detail/quote.hpp"
#include "tests/log/file_fixtures.hpp"
#include "tests/support/eventually.hpp"

namespace wstest::logtest {
namespace {

using log::Err;
using Writer = log::FileLogWriter::Impl;
using testing::eventually;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;
using Logs = std::map<std::string, std::vector<std::string>>;

// Fixture that drives the writer's Impl directly, with a fake clock and a file system that can be
// told to fail. Tests write messages through it and then compare the whole contents of logDir_, so
// a stray or missing file fails a test as surely as a wrong line does.
class Rotation : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directory(logDir_); }

  // Moves the log file to `dir`, made here.
  void useDir(const std::filesystem::path& dir) {
    // file_ is derived from logDir_, so both change together. Call this before open(), which hands
    // file_ to the writer; a writer already open stays on its old path.
    logDir_ = dir;
    file_ = logDir_ / "w.log";
    std::filesystem::create_directory(logDir_);
  }

  // A writer on `file` with the given extra settings, on the fake clock and file system.
  std::unique_ptr<Writer> open(const std::string& settings) {
    // The clock and file system go in before Init, because Init already opens the log file through
    // them. A failure plan on fs_ therefore counts Init's calls too, and a plan meant for a
    // rotation starts at call 2.
    auto w = std::make_unique<Writer>();
    w->setClock(clock_.fn());
    w->setFileSystem(fs_);
    // The files are written at the system's time, which the fake clock may be weeks ahead of:
    // the clean-up that each rotation starts would find them old. Only its own test sets
    // maxdays.
    nlohmann::json more = nlohmann::json::parse("{" + settings + "}");
    if (!more.contains("maxdays")) more["maxdays"] = 1'000'000;
    const std::string members = more.dump();
    // writerConfig takes bare members, so the outer braces of the dump are cut off again. The
    // object is not empty here, since maxdays is present either way.
    const Err e = w->Init(writerConfig(file_, members.substr(1, members.size() - 2)));
    EXPECT_FALSE(e) << e.text();
    return w;
  }

  static void write(Writer& w, std::initializer_list<const char*> msgs) {
    // A rotation that fails is still expected to return no error from WriteMsg: the tests with
    // failure plans use this helper too and look for the failure on stderr instead.
    for (const char* m : msgs) EXPECT_FALSE(w.WriteMsg(m, 0, log::INFO));
  }

  // Every file of the log directory with the messages of its lines.
  Logs logs() const {
    Logs out;
    for (const auto& [name, text] : filesIn(logDir_)) out[name] = testing::logMessages(text);
    return out;
  }

  // Every file of the log directory with its lines, headers included.
  Logs lines() const {
    Logs out;
    for (const auto& [name, text] : filesIn(logDir_)) {
      // Taking the entry before the loop lists an empty file with no lines, so it still shows up
      // in a comparison.
      std::vector<std::string>& v = out[name];
      for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t nl = text.find('\n', pos);
        // Without a final newline nl is npos; the length npos - pos is then clipped by substr to
        // the rest of the text, and the next step ends the loop.
        v.push_back(text.substr(pos, nl - pos));
        pos = nl == std::string::npos ? text.size() : nl + 1;
      }
    }
    return out;
  }

  static std::string rotated(const char* date, int num) {
    // The number is padded to three digits: rotated("2026-03-05", 1) gives w.log.2026-03-05.001.
    return fmt::format("w.log.{}.{:03d}", date, num);
  }

  std::string report(const std::string& error) const {
    // The report adds its own newline. Rotation errors already end in one, so the expected output
    // has a blank line after each of them.
    return fmt::format("FileLogWriter({}): {}\n", log::detail::quote(file_.string()), error);
  }

  // The order of these members matters: logDir_ is initialised from tmp_ and file_ from logDir_.
  // The writers are locals of the tests, so they are gone before tmp_ is destroyed.
  TempDir tmp_;
  std::filesystem::path logDir_ = tmp_.path() / "log";
  std::filesystem::path file_ = logDir_ / "w.log";
  FakeClock clock_{localTime(2026, 3, 5)};
  std::shared_ptr<FaultyFs> fs_ = std::make_shared<FaultyFs>();
};

TEST_F(Rotation, ByLinesTheTriggeringMessageStartsTheNewFile) {
  auto w = open(R"("maxlines":3)");
  write(*w, {"m1", "m2", "m3", "m4"});
  EXPECT_EQ(logs(), (Logs{{"w.log", {"m4"}}, {rotated("2026-03-05", 1), {"m1", "m2", "m3"}}}));
  EXPECT_EQ(w->counts().lines, 1);
  // A message counts as its length plus 24, although the header and newline take 21 bytes in the
  // file. The counted size therefore runs ahead of the real one by 3 bytes a line.
  EXPECT_EQ(w->counts().size, 2 + 24);
}

TEST_F(Rotation, BySizeAfterTheMessageThatReachedTheLimit) {
  auto w = open(R"("maxlines":0,"maxsize":60)");
  // The count is 30, then 60, which reaches the limit without rotating yet; size-3 finds it there
  // and goes into the new file.
  write(*w, {"size-1", "size-2", "size-3"});  // 30 counted bytes each
  EXPECT_EQ(logs(),
            (Logs{{"w.log", {"size-3"}}, {rotated("2026-03-05", 1), {"size-1", "size-2"}}}));
}

TEST_F(Rotation, SeveralTriggersAtOnceRotateOnce) {
  auto w = open(R"("maxlines":2,"maxsize":50)");
  // Two messages give 2 lines and 2 * 26 = 52 counted bytes, so both limits are reached before the
  // day changes as well. Separate rotations for each trigger would leave a second numbered file.
  write(*w, {"m1", "m2"});
  clock_.set(localTime(2026, 3, 6));
  write(*w, {"m3"});
  EXPECT_EQ(logs(), (Logs{{"w.log", {"m3"}}, {rotated("2026-03-06", 1), {"m1", "m2"}}}));
}

TEST_F(Rotation, ByDayOfMonthNamedAfterTheDayOfTheRotation) {
  struct Case {
    const char* name;
    TimePoint opened;  // "before" is written then
    TimePoint next;    // "after" is written then
    bool daily;
    const char* rotatedDate;  // nullptr: no rotation
    const char* beforeLine;
    const char* afterLine;
  };
  const Case cases[] = {
      {"next day", localTime(2026, 3, 5, 23, 59, 59), localTime(2026, 3, 6, 0, 0, 1), true,
       "2026-03-06", "2026/03/05 23:59:59 before", "2026/03/06 00:00:01 after"},
      {"four days later", localTime(2026, 3, 5, 23, 59, 59), localTime(2026, 3, 9, 8, 0, 0), true,
       "2026-03-09", "2026/03/05 23:59:59 before", "2026/03/09 08:00:00 after"},
      {"new year", localTime(2026, 12, 31, 23, 59, 59), localTime(2027, 1, 1, 0, 0, 0), true,
       "2027-01-01", "2026/12/31 23:59:59 before", "2027/01/01 00:00:00 after"},
      {"clock set back across midnight", localTime(2026, 3, 6, 0, 0, 5),
       localTime(2026, 3, 5, 23, 59, 58), true, "2026-03-05", "2026/03/06 00:00:05 before",
       "2026/03/05 23:59:58 after"},
      {"same day of the next month", localTime(2026, 3, 5), localTime(2026, 4, 5), true, nullptr,
       "2026/03/05 12:00:00 before", "2026/04/05 12:00:00 after"},
      {"next day with daily off", localTime(2026, 3, 5), localTime(2026, 3, 6), false, nullptr,
       "2026/03/05 12:00:00 before", "2026/03/06 12:00:00 after"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A directory of its own: the clean-up that a rotation starts may still be walking the last.
    useDir(tmp_.path() / fmt::format("case{}", ++n));
    clock_.set(c.opened);
    auto w = open(c.daily ? R"("daily":true)" : R"("daily":false)");
    write(*w, {"before"});
    clock_.set(c.next);
    write(*w, {"after"});
    if (c.rotatedDate != nullptr) {
      EXPECT_EQ(lines(),
                (Logs{{"w.log", {c.afterLine}}, {rotated(c.rotatedDate, 1), {c.beforeLine}}}));
      EXPECT_EQ(w->counts().opendate, log::detail::localTime(c.next).tm_mday);
    } else {
      EXPECT_EQ(lines(), (Logs{{"w.log", {c.beforeLine, c.afterLine}}}));
    }
  }
}

// The day test and the line's header read one clock: midnight passing between two readings
// cannot put a line dated the new day into the old day's file.
TEST_F(Rotation, ALineAtMidnightGoesIntoTheFileOfTheDayItsHeaderShows) {
  clock_.set(localTime(2026, 3, 5, 23, 59, 59));
  auto w = open(R"("maxlines":0,"maxsize":0)");
  write(*w, {"early"});
  // The next reading still gives 23:59:59 and later ones give midnight. A writer that read the
  // clock twice for one message would test the old day and then print the new one.
  clock_.setAfterNextRead(localTime(2026, 3, 6, 0, 0, 0));
  write(*w, {"at midnight"});
  write(*w, {"next day"});
  EXPECT_EQ(lines(), (Logs{{"w.log", {"2026/03/06 00:00:00 next day"}},
                           {rotated("2026-03-06", 1),
                            {"2026/03/05 23:59:59 early", "2026/03/05 23:59:59 at midnight"}}}));
}

TEST_F(Rotation, TakesTheFirstFreeNumber) {
  // The gap at 2 must be used: a search that went on from the highest number would pick 5.
  for (int n : {1, 3, 4}) writeFile(logDir_ / rotated("2026-03-05", n), "taken\n");
  auto w = open(R"("maxlines":1)");
  write(*w, {"m1", "m2"});
  const Logs got = logs();
  ASSERT_TRUE(got.count(rotated("2026-03-05", 2))) << "rotated files: " << got.size();
  EXPECT_EQ(got.at(rotated("2026-03-05", 2)), std::vector<std::string>{"m1"});
  EXPECT_EQ(got.at("w.log"), std::vector<std::string>{"m2"});
}

TEST_F(Rotation, AllNumbersTakenReportsAtEveryMessageUntilTheNextDay) {
  for (int n = 1; n <= 999; ++n) writeFile(logDir_ / rotated("2026-03-05", n), "");
  auto w = open(R"("maxlines":1)");
  testing::StreamCapture err(testing::StdStream::err, tmp_.path() / "stderr");
  // m1 fills the file. m2 and m3 each try to rotate, fail with one report, and are still written
  // to the live file, which is why there are two reports for three messages.
  write(*w, {"m1", "m2", "m3"});
  const std::string once =
      report(fmt::format("rotate: cannot find free log number to rename {}\n", file_.string()));
  EXPECT_EQ(err.finish(), once + once);
  EXPECT_EQ(w->counts().lines, 1) << "failed rotations do not count their message";

  // The new date has its own numbers, so 001 is free and the one rotation moves the three lines
  // that had piled up.
  clock_.set(localTime(2026, 3, 6));
  write(*w, {"m4"});
  const Logs got = logs();
  EXPECT_EQ(got.at("w.log"), std::vector<std::string>{"m4"});
  EXPECT_EQ(got.at(rotated("2026-03-06", 1)), (std::vector<std::string>{"m1", "m2", "m3"}));
}

TEST_F(Rotation, RemovedLiveFileIsNotRotatedAndLinesStillCount) {
  auto w = open(R"("maxlines":1)");
  write(*w, {"m1"});
  std::filesystem::remove(file_);
  if (std::filesystem::exists(file_)) {
    GTEST_SKIP() << "the name of a removed file stays here while the file is open (Wine, unlike "
                    "Windows' own file system, removes it only at the last close)";
  }
  testing::StreamCapture err(testing::StdStream::err, tmp_.path() / "stderr");
  // Both messages find the line limit reached, but there is no file to rename. The writer goes on
  // with its open file, reports nothing and does not create w.log again, and the messages count as
  // usual.
  write(*w, {"m2", "m3"});
  EXPECT_EQ(err.finish(), "");
  EXPECT_TRUE(logs().empty());
  EXPECT_EQ(w->counts().lines, 3);
}

TEST_F(Rotation, OffMeansNeverWhateverTheCounts) {
  auto w = open(R"("rotate":false,"maxlines":1,"maxsize":1)");
  write(*w, {"m1", "m2"});
  clock_.set(localTime(2026, 3, 6));
  write(*w, {"m3"});
  EXPECT_EQ(logs(), (Logs{{"w.log", {"m1", "m2", "m3"}}}));
  EXPECT_EQ(w->counts().lines, 3);
}

// A failed rotation keeps writing to the file still open and tries again at the next message.
TEST_F(Rotation, RefusedRenameLosesNoLine) {
  fs_->renamePlan = {1, 2, EACCES};
  auto w = open(R"("maxlines":3)");
  testing::StreamCapture err(testing::StdStream::err, tmp_.path() / "stderr");
  write(*w, {"m1", "m2", "m3", "m4", "m5", "m6", "m7"});
  const std::string once =
      report(fmt::format("Rotate: rename {} {}: Permission denied\n", file_.string(),
                         (logDir_ / rotated("2026-03-05", 1)).string()));
  EXPECT_EQ(err.finish(), once + once);
  EXPECT_EQ(logs(), (Logs{{"w.log", {"m6", "m7"}},
                          {rotated("2026-03-05", 1), {"m1", "m2", "m3", "m4", "m5"}}}));
}

TEST_F(Rotation, FailedReopenKeepsWritingToTheRenamedFileAndRetries) {
  // Opens 2 and 3 fail. For m4 the rename has already happened, so m4 and m5 land in the numbered
  // file. At m6 only the open is left to do: a second rename would have used number 002.
  fs_->openPlan = {2, 2, EMFILE};  // the first open is Init's
  auto w = open(R"("maxlines":3)");
  testing::StreamCapture err(testing::StdStream::err, tmp_.path() / "stderr");
  write(*w, {"m1", "m2", "m3", "m4", "m5", "m6", "m7"});
  const std::string once =
      report(fmt::format("Rotate StartLogger: open {}: Too many open files\n", file_.string()));
  EXPECT_EQ(err.finish(), once + once);
  EXPECT_EQ(logs(), (Logs{{"w.log", {"m6", "m7"}},
                          {rotated("2026-03-05", 1), {"m1", "m2", "m3", "m4", "m5"}}}));
  EXPECT_EQ(w->counts().lines, 2);
}

TEST_F(Rotation, FailedCountOfTheFreshFileKeepsItAndRotatesItNext) {
  // The second stat fails, after the rename and the open have succeeded. m4 goes into the fresh
  // file, but the counts were not reset for it, so m5 rotates it although it holds one line of the
  // three allowed.
  fs_->statPlan = {2, 1, EIO};
  auto w = open(R"("maxlines":3)");
  testing::StreamCapture err(testing::StdStream::err, tmp_.path() / "stderr");
  write(*w, {"m1", "m2", "m3", "m4", "m5"});
  EXPECT_EQ(err.finish(), report("Rotate StartLogger: get stat: Input/output error\n\n"));
  EXPECT_EQ(logs(), (Logs{{"w.log", {"m5"}},
                          {rotated("2026-03-05", 1), {"m1", "m2", "m3"}},
                          {rotated("2026-03-05", 2), {"m4"}}}));
}

TEST_F(Rotation, ConcurrentWritersKeepEveryLineWholeInExactlyOneFile) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 1500;
  constexpr int kMaxlines = 97;
  auto w = open(fmt::format(R"("maxlines":{})", kMaxlines));
  std::atomic<bool> done{false};
  // Flushes beside the writes and rotations, a bounded number of times: each one commits the
  // file to the disk, which takes as long as the disk needs.
  std::thread flusher([&] {
    for (int i = 0; i < 100 && !done.load(); ++i) {
      w->Flush();
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&w, t] {
      for (int i = 0; i < kPerThread; ++i) w->WriteMsg(fmt::format("t{}-{}", t, i), 0, log::INFO);
    });
  }
  for (auto& th : writers) th.join();
  done = true;
  flusher.join();

  // A multiset keeps duplicates, so a line written to two files shows up as a count of 2 below.
  std::multiset<std::string> seen;
  for (const auto& [name, text] : filesIn(logDir_)) {
    std::size_t pos = 0;
    while (pos < text.size()) {
      const std::size_t nl = text.find('\n', pos);
      ASSERT_NE(nl, std::string::npos) << name << " ends inside a line";
      const std::string l = text.substr(pos, nl - pos);
      // The size test comes first because it guards l[20]. After the 't' only digits and dashes
      // may follow, so a piece of another line's header or message mixed in is caught.
      ASSERT_TRUE(l.size() > 20 && testing::isLogHeader(std::string_view(l).substr(0, 20)) &&
                  l[20] == 't' && l.find_first_not_of("0123456789-", 21) == std::string::npos)
          << name << ": torn line '" << l << "'";
      seen.insert(l.substr(20));
      pos = nl + 1;
    }
  }
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kPerThread));
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kPerThread; ++i)
      ASSERT_EQ(seen.count(fmt::format("t{}-{}", t, i)), 1u) << "t" << t << "-" << i;

  // Each line went into the file it was counted for: every rotated file holds exactly
  // maxlines lines, and the live one the rest.
  constexpr int kLines = kThreads * kPerThread;
  // A full file is rotated only when one more message arrives, hence the - 1. Here 5999 / 97 gives
  // 61 rotated files, and 6000 - 61 * 97 leaves 83 lines in the live one.
  constexpr int kRotated = (kLines - 1) / kMaxlines;
  std::map<std::string, int> perFile;
  for (const auto& [name, text] : filesIn(logDir_))
    perFile[name] = static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  std::map<std::string, int> want{{"w.log", kLines - kRotated * kMaxlines}};
  for (int n = 1; n <= kRotated; ++n) want[rotated("2026-03-05", n)] = kMaxlines;
  EXPECT_EQ(perFile, want);
}

TEST_F(Rotation, StartsTheCleanUpOfOldFiles) {
  // File ages come from the real system time, so the fake clock has to agree with it for maxdays
  // to mean anything here.
  clock_.set(std::chrono::system_clock::now());
  const auto old = logDir_ / "w.log.2020-01-01.001";
  const auto unrelated = logDir_ / "other.log";
  for (const auto& p : {old, unrelated}) {
    writeFile(p, "x\n");
    // The time is set after the write, which would otherwise make the file new again. Both files
    // are 30 days old, past the 7 allowed, so only the name can save other.log.
    std::filesystem::last_write_time(
        p, std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 30));
  }
  auto w = open(R"("maxlines":1,"maxdays":7)");
  // m2 triggers the rotation that starts the clean-up; m1 alone would only fill the file.
  write(*w, {"m1", "m2"});
  // The clean-up runs in the background: wait for it generously.
  for (int i = 0; i < 1000 && std::filesystem::exists(old); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(std::filesystem::exists(old));
  EXPECT_TRUE(std::filesystem::exists(unrelated));
  EXPECT_EQ(logs().size(), 3u);  // the live file, the one just rotated, other.log
}

// A file system whose directory listings wait until the test opens the gate: a clean-up walk
// held at its start for as long as the test needs.
class HeldListings : public FaultyFs {
 public:
  int list(const std::string& dir, std::vector<std::string>& names) override {
    {
      std::unique_lock lk(lock_);
      ++listings_;
      changed_.notify_all();
      changed_.wait(lk, [this] { return open_; });
    }
    return FaultyFs::list(dir, names);
  }
  void openGate() {
    std::lock_guard lk(lock_);
    open_ = true;
    changed_.notify_all();
  }
  int listings() {
    std::lock_guard lk(lock_);
    return listings_;
  }
  // Whether a walk reached its listing; false after a minute, when it never will.
  bool walkHeld() {
    std::unique_lock lk(lock_);
    return changed_.wait_for(lk, std::chrono::minutes(1), [this] { return listings_ > 0; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int listings_ = 0;
  bool open_ = false;
};

TEST_F(Rotation, DestroyEndsTheWalkUnderWayAndReturnsOnlyOnceItHasEnded) {
  auto held = std::make_shared<HeldListings>();
  fs_ = held;
  auto w = open(R"("maxlines":1)");
  const long idle = held.use_count();  // the test's and the writer's own references
  write(*w, {"m1", "m2"});
  ASSERT_TRUE(held->walkHeld());

  std::atomic<bool> returned{false};
  std::thread closer([&] {
    w->Destroy();
    returned = true;
  });
  // A Destroy that does not wait for the walk returns well within this; one that waits cannot
  // return before the gate opens, however slow the machine.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(returned) << "Destroy returned while the walk was still listing the directory";
  held->openGate();
  closer.join();

  // When Destroy returned the walk's thread had let go of the file system, and the walk had
  // stopped after its listing, before judging any entry.
  EXPECT_EQ(held.use_count(), idle);
  const std::vector<std::string> calls = held->calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_TRUE(calls.back().starts_with("list "))
      << "entries were examined after Destroy: " << calls.back();
}

TEST_F(Rotation, RotationsWhileAWalkRunsAskForOneMoreWalkAndNeverWaitForIt) {
  auto held = std::make_shared<HeldListings>();
  fs_ = held;
  auto w = open(R"("maxlines":1)");
  const long idle = held.use_count();
  write(*w, {"m1", "m2"});
  ASSERT_TRUE(held->walkHeld());
  // Twenty rotations while the first walk is held: none of these writes waits for it.
  for (int i = 0; i < 20; ++i) write(*w, {"more"});
  EXPECT_EQ(logs().size(), 22u);
  held->openGate();

  // The held walk, then one for all twenty requests, then the walks' thread ends.
  EXPECT_TRUE(eventually([&] { return held.use_count() == idle; }));
  EXPECT_EQ(held->listings(), 2);
}

}  // namespace
}  // namespace wstest::logtest
