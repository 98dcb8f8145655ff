// Removal of old rotated log files: the walk, and the owner that runs it in the background
// after each rotation.

#include "log/detail/cleanup.hpp"

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "log/detail/file_writer.hpp"
#include "log/detail/os.hpp"
#include "log/detail/path.hpp"

namespace wstest::log {

namespace detail {

namespace {

class Walk {
 public:
  Walk(FileSystem& fs, const std::string& filename, std::int64_t maxdays, FileId live,
       TimePoint now, const std::atomic<bool>* stop)
      : fs_(fs), prefix_(baseOf(filename)), live_(live), stop_(stop) {
    // Entries strictly before `limit_` are old. Saturated where maxdays leaves the range.
    std::int64_t span = 0;
    const std::int64_t n = wholeSeconds(now);
    if (__builtin_mul_overflow(maxdays, std::int64_t{86400}, &span) ||
        __builtin_sub_overflow(n, span, &limit_))
      limit_ = maxdays > 0 ? INT64_MIN : INT64_MAX;
  }

  Err root(const std::string& dir) {
    FileInfo info;
    if (fs_.examine(dir, info) != 0) return cannotExamine(dir, errno);
    return visit(dir, info);
  }

 private:
  Err visit(const std::string& path, const FileInfo& info) {
    if (!info.directory) {
      judge(path, info);
      return {};
    }
    std::vector<std::string> names;
    if (fs_.list(path, names) != 0) return {};  // an unreadable directory is skipped
    std::sort(names.begin(), names.end());      // byte order: char_traits<char> compares unsigned
    for (const std::string& name : names) {
      if (stopped()) return {};
      const std::string child = join(path, name);
      FileInfo childInfo;
      if (fs_.examine(child, childInfo) != 0) return cannotExamine(child, errno);
      if (Err e = visit(child, childInfo)) return e;
    }
    return {};
  }

  void judge(const std::string& path, const FileInfo& info) const {
    if (info.modified >= limit_) return;
    if (!baseOf(path).starts_with(prefix_)) return;
    if (info.id == live_) return;
    fs_.remove(path);  // a failure (already gone, refused) changes nothing for the walk
  }

  bool stopped() const { return stop_ != nullptr && stop_->load(std::memory_order_relaxed); }

  static Err cannotExamine(const std::string& path, int err) {
    return Err(fmt::format("Unable to delete old log '{}', error: {}", path,
                           std::generic_category().message(err)));
  }

  FileSystem& fs_;
  std::string prefix_;
  FileId live_;
  const std::atomic<bool>* stop_;
  std::int64_t limit_ = 0;
};

}  // namespace

Err deleteOldLog(FileSystem& fs, const std::string& filename, std::int64_t maxdays, FileId live,
                 TimePoint now, const std::atomic<bool>* stop) {
  Walk walk(fs, filename, maxdays, live, now, stop);
  return walk.root(dirOf(filename));
}

void Cleanup::request(Inputs inputs) {
  std::lock_guard lk(lock_);
  if (stopped_) return;
  next_ = std::move(inputs);
  if (running_) return;  // the walk under way takes it up when it ends
  // The thread of the last walks, if any, has left run() under lock_: its return is all that
  // remains of it, so this join does not wait for a walk.
  if (thread_.joinable()) thread_.join();
  try {
    thread_ = detail::startThread([this] { run(); });
    running_ = true;
  } catch (const std::system_error&) {
    next_.reset();  // no thread to spare: the files stay until a later clean-up
  }
}

void Cleanup::run() {
  std::unique_lock lk(lock_);
  while (next_ && !stopped_) {
    const Inputs in = std::move(*next_);
    next_.reset();
    lk.unlock();
    deleteOldLog(*in.fs, in.filename, in.maxdays, in.live, in.now, &stopping_);  // outcome unused
    lk.lock();
  }
  running_ = false;
}

void Cleanup::stop() {
  std::thread ending;
  {
    std::lock_guard lk(lock_);
    stopped_ = true;
    next_.reset();
    ending = std::move(thread_);
  }
  stopping_.store(true, std::memory_order_relaxed);
  if (ending.joinable()) ending.join();
}

}  // namespace detail

void FileLogWriter::Impl::deleteOldLog() {
  cleanup_.request({fs_, Filename, Maxdays, live_, now()});
}

}  // namespace wstest::log
