#pragma once
// Helpers for the file writer's tests: a settable clock, file-system calls that fail on
// chosen calls, and reading the writer's files (standard streams are captured with
// tests/support/platform.hpp).

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "log/detail/clock.hpp"
#include "log/detail/fs.hpp"
#include "tests/support/log_lines.hpp"
#include "tests/support/platform.hpp"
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

// The header of a line written at localTime(2026, 3, 5, 7, 8, 9).
inline const std::string kHead = "2026/03/05 07:08:09 ";

// A clock that stands still until set; safe to set while writers read it.
class FakeClock {
 public:
  explicit FakeClock(TimePoint t) : state_(std::make_shared<State>()) { set(t); }
  void set(TimePoint t) {
    std::lock_guard lk(state_->lock);
    state_->now = t;
    state_->next.reset();
  }
  // The next reading still gives the time set; every later one gives `t`: a clock that passes
  // `t` between two readings, wherever they are made.
  void setAfterNextRead(TimePoint t) {
    std::lock_guard lk(state_->lock);
    state_->next = t;
  }
  log::detail::Clock fn() const {
    return [s = state_] {
      std::lock_guard lk(s->lock);
      const TimePoint t = s->now;
      if (s->next) s->now = *std::exchange(s->next, std::nullopt);
      return t;
    };
  }

 private:
  struct State {
    std::mutex lock;
    TimePoint now;
    std::optional<TimePoint> next;
  };
  std::shared_ptr<State> state_;
};

// File-system calls that fail with `err` on the calls numbered [from, from + count) of each kind
// (counted from 1), or on the paths named; unset plans never fail. Examined and listed paths
// are kept in the order of the calls.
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
  // Paths whose examination, or whose directory listing, fails with the errno given.
  std::map<std::string, int> examineFails, listFails;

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
  int examine(const std::string& path, log::detail::FileInfo& info) override {
    called("examine " + path);
    if (const auto it = examineFails.find(path); it != examineFails.end()) return fail(it->second);
    return FileSystem::examine(path, info);
  }
  int list(const std::string& dir, std::vector<std::string>& names) override {
    called("list " + dir);
    if (const auto it = listFails.find(dir); it != listFails.end()) return fail(it->second);
    return FileSystem::list(dir, names);
  }
  std::vector<std::string> calls() const {
    std::lock_guard lk(callsLock_);
    return calls_;
  }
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
  static int fail(const Plan& p) { return fail(p.err); }
  static int fail(int err) {
    errno = err;
    return -1;
  }
  void called(std::string call) {
    std::lock_guard lk(callsLock_);
    calls_.push_back(std::move(call));
  }
  static File failFile(const Plan& p) {
    errno = p.err;
    return log::detail::kNoFile;
  }

  mutable std::mutex callsLock_;
  std::vector<std::string> calls_;
};

// `text` as it stands inside a JSON string: Windows paths hold backslashes.
inline std::string inJson(const std::string& text) {
  const std::string quoted = nlohmann::json(text).dump();
  return quoted.substr(1, quoted.size() - 2);
}

// A file writer's configuration naming `file`, with the further members `more`
// ("\"maxlines\":3,\"daily\":false").
inline std::string writerConfig(const std::filesystem::path& file, const std::string& more = "") {
  return R"({"filename":")" + inJson(file.string()) + '"' + (more.empty() ? "" : "," + more) + '}';
}

// Every file in `dir` (not below it) by name, with its content.
inline std::map<std::string, std::string> filesIn(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.is_regular_file()) out[e.path().filename().string()] = testing::readFile(e.path());
  return out;
}

}  // namespace wstest::logtest
