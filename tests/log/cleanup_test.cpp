// The clean-up walk, called synchronously with a fixed `now`.

#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/detail/cleanup.hpp"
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
  const timespec times[2] = {{static_cast<time_t>(sec), nsec}, {static_cast<time_t>(sec), nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

log::detail::FileSystem& systemFs() { return *log::detail::systemFileSystem(); }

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
  const TimePoint now_ = TimePoint(std::chrono::seconds(kNow) + std::chrono::milliseconds(900));

  TempDir tmp_;
  fs::path logDir_ = tmp_.path() / "log";
  fs::path file_ = logDir_ / "websocket.log";
};

TEST_F(CleanUp, RemovesOldMatchingEntriesOnly) {
  struct Entry {
    const char* path;  // below logDir_; a trailing '/' makes a directory, "->" a symbolic link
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
      {"WEBSOCKET.LOG.2019-05-17.001", 30 * kDay, 0, true},
      {"sub/", 30 * kDay, 0, true},
      {"sub/websocket.log.1", 30 * kDay, 0, false},
      {"sub/other", 30 * kDay, 0, true},
      {"websocket.log.d/", 30 * kDay, 0, true},  // a directory with a matching name stays
      {"websocket.log.d/websocket.log.x", 30 * kDay, 0, false},
      {"websocket.log.link->", 30 * kDay, 0, false},  // the link goes, its target stays
      {"target", 30 * kDay, 0, true},
  };
  // The order matters: a directory's time is set after its content is made.
  for (const Entry& e : entries) {
    std::string rel = e.path;
    if (rel.ends_with("/")) fs::create_directory(logDir_ / rel);
    else if (rel.ends_with("->"))
      fs::create_symlink(logDir_ / "target", logDir_ / rel.substr(0, rel.size() - 2));
    else writeFile(logDir_ / rel, "x\n");
  }
  writeFile(logDir_ / "target", "kept\n");
  for (const Entry& e : entries) {
    std::string rel = e.path;
    if (rel.ends_with("->")) rel.resize(rel.size() - 2);
    setMtime(logDir_ / rel, kNow - e.age, e.nsec);
  }

  EXPECT_FALSE(deleteOldLog(systemFs(), file_.string(), 7, FileId{}, now_));

  for (const Entry& e : entries) {
    std::string rel = e.path;
    if (rel.ends_with("->")) rel.resize(rel.size() - 2);
    EXPECT_EQ(fs::exists(fs::symlink_status(logDir_ / rel)), e.remains) << rel;
  }
  EXPECT_EQ(testing::readFile(logDir_ / "target"), "kept\n");
}

TEST_F(CleanUp, NeverRemovesTheLiveFileWhateverMaxdays) {
  writeFile(file_, "live\n");
  writeFile(logDir_ / "websocket.log.1", "old\n");
  setMtime(file_, kNow - 30 * kDay);
  setMtime(logDir_ / "websocket.log.1", kNow - 30 * kDay);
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
      {0, 1, false},          {0, 0, true},           {-1, -kDay + 1, false},
      {-1, -kDay, true},      {INT64_MAX, 0, true},   {INT64_MIN, -30 * kDay, false},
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
  fs::create_directory_symlink(real, tmp_.path() / "linked");
  EXPECT_FALSE(
      deleteOldLog(systemFs(), (tmp_.path() / "linked" / "websocket.log").string(), 7, FileId{}, now_));
  EXPECT_TRUE(fs::exists(real / "websocket.log.1"));
}

TEST_F(CleanUp, MissingDirectoryEndsTheWalkWithAnError) {
  const auto missing = tmp_.path() / "gone" / "websocket.log";
  const log::Err err = deleteOldLog(systemFs(), missing.string(), 7, FileId{}, now_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind(
                "Unable to delete old log '" + (tmp_.path() / "gone").string() + "', error: ", 0),
            0u)
      << err.text();
}

TEST_F(CleanUp, DirectoryPartIsCleanedLexically) {
  writeFile(logDir_ / "websocket.log.1", "x\n");
  setMtime(logDir_ / "websocket.log.1", kNow - 30 * kDay);
  const std::string messy = tmp_.path().string() + "//log/./sub/../websocket.log";
  EXPECT_FALSE(deleteOldLog(systemFs(), messy, 7, FileId{}, now_));
  EXPECT_FALSE(fs::exists(logDir_ / "websocket.log.1"));
}

}  // namespace
}  // namespace wstest::logtest
