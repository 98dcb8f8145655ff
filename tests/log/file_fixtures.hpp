#pragma once
// Helpers for the file writer's tests: a settable clock, file-system calls that fail on
// chosen calls, stream capture, and reading the writer's files.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "log/detail/clock.hpp"
#include "log/detail/fs.hpp"
#include "tests/support/log_lines.hpp"
#include "tests/support/temp_dir.hpp"

namespace wstest::logtest {

using log::detail::TimePoint;

// A local date and time, as the writer's clock would give it.
inline TimePoint localTime(int year, int month, int day, int hour = 12, int minute = 0,
                           int second = 0) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// A clock that stands still until set; safe to set while writers read it.
class FakeClock {
 public:
  explicit FakeClock(TimePoint t) : ns_(std::make_shared<std::atomic<std::int64_t>>(0)) { set(t); }
  void set(TimePoint t) {
    ns_->store(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
  }
  log::detail::Clock fn() const {
    return [ns = ns_] { return TimePoint(std::chrono::nanoseconds(ns->load())); };
  }

 private:
  std::shared_ptr<std::atomic<std::int64_t>> ns_;
};

// File-system calls that fail with `err` on the calls numbered [from, from + count) of each kind
// (counted from 1). Unset plans never fail.
class FaultyFs : public log::detail::FileSystem {
 public:
  using File = log::detail::File;
  struct Plan {
    int from = 0;
    int count = 0;
    int err = EACCES;
  };
  // open: both opens (for appending, and for counting lines); stat: examining an open file.
  Plan openPlan, renamePlan, statPlan, writePlan, truncatePlan;
  // The write call numbered shortWrite takes only its first shortKeep bytes (a disk that
  // fills up in the middle of a line).
  int shortWrite = 0;
  std::size_t shortKeep = 0;
  std::atomic<int> opens{0}, renames{0}, stats{0}, writes{0}, truncates{0};

  File openAppend(const std::string& path) override {
    if (hits(openPlan, ++opens)) return failFile(openPlan);
    return FileSystem::openAppend(path);
  }
  File openRead(const std::string& path) override {
    if (hits(openPlan, ++opens)) return failFile(openPlan);
    return FileSystem::openRead(path);
  }
  int rename(const std::string& from, const std::string& to) override {
    if (hits(renamePlan, ++renames)) return fail(renamePlan);
    return FileSystem::rename(from, to);
  }
  int examine(File file, log::detail::FileInfo& info) override {
    if (hits(statPlan, ++stats)) return fail(statPlan);
    return FileSystem::examine(file, info);
  }
  using FileSystem::examine;
  std::int64_t write(File file, const char* buf, std::size_t n) override {
    const int call = ++writes;
    if (hits(writePlan, call)) return fail(writePlan);
    if (call == shortWrite) n = std::min(n, shortKeep);
    return FileSystem::write(file, buf, n);
  }
  int truncate(File file, std::int64_t size) override {
    if (hits(truncatePlan, ++truncates)) return fail(truncatePlan);
    return FileSystem::truncate(file, size);
  }

 private:
  static bool hits(const Plan& p, int call) { return call >= p.from && call < p.from + p.count; }
  static int fail(const Plan& p) {
    errno = p.err;
    return -1;
  }
  static File failFile(const Plan& p) {
    errno = p.err;
    return log::detail::kNoFile;
  }
};

// Redirects a standard stream's descriptor into a file for the object's life.
class CaptureFd {
 public:
  CaptureFd(int fd, const std::filesystem::path& file) : fd_(fd), file_(file) {
    std::fflush(nullptr);
    saved_ = ::dup(fd);
    const int f = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(f, fd);
    ::close(f);
  }
  ~CaptureFd() { restore(); }
  // Ends the capture and returns what was written.
  std::string finish() {
    restore();
    return testing::readFile(file_);
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }
  int fd_;
  std::filesystem::path file_;
  int saved_ = -1;
};

// Every file in `dir` (not below it) by name, with its content.
inline std::map<std::string, std::string> filesIn(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.is_regular_file()) out[e.path().filename().string()] = testing::readFile(e.path());
  return out;
}

}  // namespace wstest::logtest
