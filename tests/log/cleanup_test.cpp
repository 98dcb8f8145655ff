// The clean-up walk, called synchronously with a fixed `now`.

#include "log/detail/cleanup.hpp"

#include <fstream>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/log/file_fixtures.hpp"

namespace wstest::logtest {
namespace {

namespace fs = std::filesystem;
using log::detail::deleteOldLog;
using log::detail::FileId;
using testing::TempDir;
using testing::writeFile;

constexpr std::int64_t kDay = 86400;

// Sets the modification time of `p` itself (a link is not followed) to `sec`.`nsec`.
void setMtime(const fs::path& p, std::int64_t sec, long nsec = 0) {
  // The assertion's early return leaves only this helper: after a failure the calling test is
  // marked failed but still runs on, with the file's time unset.
  const std::error_code ec = testing::setModifiedTime(p, sec, nsec);
  ASSERT_FALSE(ec) << p << ": " << ec.message();
}

// Makes `link` point to `target`; says why not where this system cannot, for the test to skip.
std::string symlinkRefused(const fs::path& target, const fs::path& link) {
  // An empty result means the link was made. Callers must test for emptiness, since going on
  // without the link would check nothing.
  const std::error_code ec = testing::makeSymlink(target, link);
  if (!ec) return {};
  return "this system made no symbolic link (" + ec.message() +
         "): Windows needs a privilege or developer mode for one, and Wine reports success "
         "without making it";
}

// The working directory for the object's life: the walks below get relative names, as the
// service's "log/websocket.log", so that the paths they report read alike on every platform.
class CurrentDir {
 public:
  // `saved_` is initialised before the body changes the directory, so it holds the old one. The
  // working directory belongs to the whole process, so a test holds one of these as a local, which
  // puts the old directory back before the fixture's members are destroyed.
  explicit CurrentDir(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
  ~CurrentDir() { fs::current_path(saved_); }
  // A copy would restore the directory a second time, perhaps after another change.
  CurrentDir(const CurrentDir&) = delete;
  CurrentDir& operator=(const CurrentDir&) = delete;

 private:
  fs::path saved_;
};

// The expected error text is built from the errno value through the generic category, so the tests
// spell out no system's own wording. `path` must read as the walk names it, such as "log/z", not
// as an absolute path.
std::string cannotExamine(const std::string& path, int err) {
  return fmt::format("Unable to delete old log '{}', error: {}", path,
                     std::generic_category().message(err));
}

log::detail::FileSystem& systemFs() { return *log::detail::systemFileSystem(); }

// EXPECT rather than ASSERT, because gtest's fatal assertions need a function that returns void.
// When the examination fails, the test is marked failed and the id comes from an unfilled `info`.
FileId idOf(const fs::path& p) {
  log::detail::FileInfo info;
  EXPECT_EQ(systemFs().examine(p.string(), info), 0);
  return info.id;
}

class CleanUp : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directory(logDir_); }

  // `now` has a fraction of a second, which must play no part.
  static constexpr std::int64_t kNow = 1'780'000'000;
  // The case with maxdays 0 and age 0 below depends on these 900 ms: counted, they would make that
  // file 0.9 s too old and remove it.
  const TimePoint now_ = TimePoint(std::chrono::seconds(kNow) + std::chrono::milliseconds(900));

  // Must stay ahead of the two paths below, which are initialised from it in declaration order.
  TempDir tmp_;
  fs::path logDir_ = tmp_.path() / "log";
  // Only a name at first: the fixture makes the directory but not this file. The walk takes from
  // it the directory to start in and the prefix to match.
  fs::path file_ = logDir_ / "websocket.log";
};

TEST_F(CleanUp, RemovesOldMatchingEntriesOnly) {
  struct Entry {
    const char* path;  // below logDir_; a trailing '/' makes a directory
    std::int64_t age;  // seconds before kNow
    long nsec;
    bool remains;
  };
  const std::int64_t limit = 7 * kDay;
  const Entry entries[] = {
      {"websocket.log.2019-05-17.001", limit + 1, 0, false},
      {"websocket.log.2019-05-17.002", limit, 999'999'999, true},  // exactly at the limit
      {"websocket.log.2019-05-17.003", limit + 1, 999'999'999, false},
      {"websocket.log.2019-05-17.004", 60, 0, true},
      {"websocket.logger", limit + 1, 0, false},
      {"websocket.lo", 30 * kDay, 0, true},
      {"old-websocket.log", 30 * kDay, 0, true},
      // Case counts (another date: a file system that ignores case would take it for 001).
      {"WEBSOCKET.LOG.2019-05-18.001", 30 * kDay, 0, true},
      {"sub/", 30 * kDay, 0, true},
      {"sub/websocket.log.1", 30 * kDay, 0, false},
      {"sub/other", 30 * kDay, 0, true},
      {"websocket.log.d/", 30 * kDay, 0, true},  // a directory with a matching name stays
      {"websocket.log.d/websocket.log.x", 30 * kDay, 0, false},
  };
  // The order matters: a directory's time is set after its content is made.
  for (const Entry& e : entries) {
    const std::string rel = e.path;
    if (rel.ends_with("/"))
      fs::create_directory(logDir_ / rel);
    else
      writeFile(logDir_ / rel, "x\n");
  }
  for (const Entry& e : entries) setMtime(logDir_ / e.path, kNow - e.age, e.nsec);

  EXPECT_FALSE(deleteOldLog(systemFs(), file_.string(), 7, FileId{}, now_));

  for (const Entry& e : entries) EXPECT_EQ(fs::exists(logDir_ / e.path), e.remains) << e.path;
}

TEST_F(CleanUp, ALinkIsJudgedItselfAndRemovedWithoutItsTarget) {
  // Outside the log directory, so the walk can reach it only through the links.
  const auto target = tmp_.path() / "websocket.log.target";
  const auto link = logDir_ / "websocket.log.link";
  writeFile(target, "kept\n");
  if (const std::string why = symlinkRefused(target, link); !why.empty()) GTEST_SKIP() << why;
  setMtime(target, kNow - 30 * kDay);
  setMtime(link, kNow - 30 * kDay);
  // A new link to an old file stays: its own time is judged.
  const auto newLink = logDir_ / "websocket.log.new-link";
  // An assertion, not a skip: the first link has shown that this system can make them.
  ASSERT_EQ(symlinkRefused(target, newLink), "");
  setMtime(newLink, kNow - 60);

  EXPECT_FALSE(deleteOldLog(systemFs(), file_.string(), 7, FileId{}, now_));

  // `symlink_status` looks at the link itself. A plain `exists` would follow it and answer for the
  // target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_TRUE(fs::exists(fs::symlink_status(newLink)));
  EXPECT_EQ(testing::readFile(target), "kept\n");
}

TEST_F(CleanUp, NeverRemovesTheLiveFileWhateverMaxdays) {
  writeFile(file_, "live\n");
  writeFile(logDir_ / "websocket.log.1", "old\n");
  setMtime(file_, kNow - 30 * kDay);
  setMtime(logDir_ / "websocket.log.1", kNow - 30 * kDay);
  // At 30 days the live file is past the limit for each of these values, so only its id keeps it.
  // The old neighbour goes in the first round, which shows that the walk does remove files here.
  for (std::int64_t maxdays : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{7}}) {
    EXPECT_FALSE(deleteOldLog(systemFs(), file_.string(), maxdays, idOf(file_), now_));
    EXPECT_TRUE(fs::exists(file_)) << "maxdays " << maxdays;
  }
  EXPECT_FALSE(fs::exists(logDir_ / "websocket.log.1"));
}

TEST_F(CleanUp, ZeroAndNegativeMaxdays) {
  struct Case {
    std::int64_t maxdays;
    std::int64_t age;  // seconds before kNow; negative is in the future
    bool remains;
  };
  const Case cases[] = {
      {0, 1, false},     {0, 0, true},         {-1, -kDay + 1, false},
      {-1, -kDay, true}, {INT64_MAX, 0, true}, {INT64_MIN, -30 * kDay, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "maxdays " << c.maxdays << ", age " << c.age);
    const auto p = logDir_ / "websocket.log.x";
    writeFile(p, "x\n");
    setMtime(p, kNow - c.age);
    EXPECT_FALSE(deleteOldLog(systemFs(), file_.string(), c.maxdays, FileId{}, now_));
    EXPECT_EQ(fs::exists(p), c.remains);
  }
}

TEST_F(CleanUp, LinkedLogDirectoryIsNotEntered) {
  const auto real = tmp_.path() / "real";
  fs::create_directory(real);
  writeFile(real / "websocket.log.1", "x\n");
  setMtime(real / "websocket.log.1", kNow - 30 * kDay);
  const auto linked = tmp_.path() / "linked";
  if (const std::string why = symlinkRefused(real, linked); !why.empty()) GTEST_SKIP() << why;
  EXPECT_FALSE(deleteOldLog(systemFs(), (linked / "websocket.log").string(), 7, FileId{}, now_));
  EXPECT_TRUE(fs::exists(real / "websocket.log.1"));
}

TEST_F(CleanUp, MissingDirectoryEndsTheWalkWithAnError) {
  const CurrentDir cwd(tmp_.path());
  const log::Err err = deleteOldLog(systemFs(), "gone/websocket.log", 7, FileId{}, now_);
  EXPECT_EQ(err, log::Err(cannotExamine("gone", ENOENT)));
}

// Failures met on the way, through the file-system seam. Walk order: log, log/a,
// log/a/websocket.log.3, log/a/websocket.log.4, log/websocket.log.1, log/websocket.log.2,
// log/websocket.log.5, log/z, log/z/websocket.log.6; every file is old and matches.
TEST_F(CleanUp, AnEntryThatCannotBeExaminedEndsTheWalkAnUnreadableDirectoryIsSkipped) {
  const char* const files[] = {"a/websocket.log.3", "a/websocket.log.4", "websocket.log.1",
                               "websocket.log.2",   "websocket.log.5",   "z/websocket.log.6"};
  struct Case {
    const char* name;
    std::map<std::string, int> examineFails;
    std::map<std::string, int> listFails;
    std::vector<std::string> remain;
    std::string error;  // empty: the walk ends without one
  };
  const Case cases[] = {
      {"nothing fails", {}, {}, {}, ""},
      {"the log directory cannot be examined",
       {{"log", EACCES}},
       {},
       {files, files + 6},
       cannotExamine("log", EACCES)},
      {"an entry: what follows it stays",
       {{"log/websocket.log.2", ENOENT}},
       {},
       {"websocket.log.2", "websocket.log.5", "z/websocket.log.6"},
       cannotExamine("log/websocket.log.2", ENOENT)},
      {"an entry of a subdirectory: the later directories stay too",
       {{"log/a/websocket.log.4", EIO}},
       {},
       {"a/websocket.log.4", "websocket.log.1", "websocket.log.2", "websocket.log.5",
        "z/websocket.log.6"},
       cannotExamine("log/a/websocket.log.4", EIO)},
      {"a subdirectory",
       {{"log/z", EACCES}},
       {},
       {"z/websocket.log.6"},
       cannotExamine("log/z", EACCES)},
      {"an unreadable subdirectory is skipped",
       {},
       {{"log/a", EACCES}},
       {"a/websocket.log.3", "a/websocket.log.4"},
       ""},
      {"an unreadable log directory", {}, {{"log", EACCES}}, {files, files + 6}, ""},
  };
  const CurrentDir cwd(tmp_.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(logDir_ / "a");
    fs::create_directories(logDir_ / "z");
    for (const char* f : files) {
      writeFile(logDir_ / f, "x\n");
      setMtime(logDir_ / f, kNow - 30 * kDay);
    }
    FaultyFs faulty;
    faulty.examineFails = c.examineFails;
    faulty.listFails = c.listFails;

    const log::Err err = deleteOldLog(faulty, "log/websocket.log", 7, FileId{}, now_);

    EXPECT_EQ(err, c.error.empty() ? log::Err() : log::Err(c.error));
    std::vector<std::string> remain;
    for (const char* f : files)
      if (fs::exists(logDir_ / f)) remain.emplace_back(f);
    EXPECT_EQ(remain, c.remain);
    testing::removeTree(logDir_);
  }
}

// The walk takes each name as the system holds it: an old file whose name is no clean text is
// removed like any other, and the walk goes on past it.
TEST_F(CleanUp, ANameThatIsNoCleanTextIsRemovedAndTheWalkGoesOn) {
  const fs::path odd = logDir_ / testing::unconvertibleName("websocket.log.a");
  const fs::path after = logDir_ / "websocket.log.b";
  if (!std::ofstream(odd) || !fs::exists(odd)) {
    // (The name itself cannot be printed: it is no text.)
    GTEST_SKIP() << "this system refuses such a file name: Wine keeps none that is not valid "
                    "UTF-16, where Windows does";
  }
  writeFile(after, "x\n");
  setMtime(odd, kNow - 30 * kDay);
  setMtime(after, kNow - 30 * kDay);

  EXPECT_FALSE(deleteOldLog(systemFs(), file_.string(), 7, FileId{}, now_));

  EXPECT_FALSE(fs::exists(odd));
  EXPECT_FALSE(fs::exists(after));
}

TEST_F(CleanUp, AFileNameWithoutDirectoryWalksTheWorkingDirectory) {
  fs::create_directory(logDir_ / "sub");
  for (const char* f : {"websocket.log.1", "sub/websocket.log.2"}) {
    writeFile(logDir_ / f, "x\n");
    setMtime(logDir_ / f, kNow - 30 * kDay);
  }
  const CurrentDir cwd(logDir_);
  FaultyFs recording;
  EXPECT_FALSE(deleteOldLog(recording, "websocket.log", 7, FileId{}, now_));
  // The name has no directory part, so the walk starts at ".", yet the paths below carry no "./".
  // "sub" is listed as soon as it has been examined, before its later sibling. Removals leave no
  // entry here, so the files are checked separately.
  EXPECT_EQ(recording.calls(),
            (std::vector<std::string>{"examine .", "list .", "examine sub", "list sub",
                                      "examine sub/websocket.log.2", "examine websocket.log.1"}));
  EXPECT_FALSE(fs::exists(logDir_ / "websocket.log.1"));
  EXPECT_FALSE(fs::exists(logDir_ / "sub" / "websocket.log.2"));
}

TEST_F(CleanUp, DirectoryPartIsCleanedLexically) {
  writeFile(logDir_ / "websocket.log.1", "x\n");
  setMtime(logDir_ / "websocket.log.1", kNow - 30 * kDay);
  // The directory part cleans to the log directory by its text alone. This test makes no "sub", so
  // on a POSIX system a path that kept "sub/.." would not resolve.
  const std::string messy = tmp_.path().string() + "//log/./sub/../websocket.log";
  EXPECT_FALSE(deleteOldLog(systemFs(), messy, 7, FileId{}, now_));
  EXPECT_FALSE(fs::exists(logDir_ / "websocket.log.1"));
}

}  // namespace
}  // namespace wstest::logtest
