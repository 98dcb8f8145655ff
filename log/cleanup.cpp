// Removal of old rotated log files: the walk, and the owner that runs it in the background
// after each rotation.

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "log/detail/cleanup.hpp"
#include "log/detail/os.hpp"
#include "log/detail/file_writer.hpp"

namespace wstest::log {

namespace detail {

namespace {

// Lexical cleaning of a path: repeated separators merged, "." dropped, ".." resolved against
// the element before it; "." for an empty result. Elements are joined with '/', which every
// platform reads.
std::string cleanPath(std::string_view p) {
  const bool rooted = !p.empty() && isPathSeparator(p.front());
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && isPathSeparator(p[i])) ++i;
    const std::size_t start = i;
    while (i < p.size() && !isPathSeparator(p[i])) ++i;
    const std::string_view el = p.substr(start, i - start);
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

// Where the last separator of `path` stands, or npos.
std::size_t lastSeparator(std::string_view path) {
  for (std::size_t i = path.size(); i > 0; --i) {
    if (isPathSeparator(path[i - 1])) return i - 1;
  }
  return std::string_view::npos;
}

std::string dirOf(std::string_view filename) {
  const std::size_t slash = lastSeparator(filename);
  if (slash == std::string_view::npos) return ".";
  return cleanPath(filename.substr(0, slash + 1));
}

std::string baseOf(std::string_view path) {
  while (path.size() > 1 && isPathSeparator(path.back())) path.remove_suffix(1);
  const std::size_t slash = lastSeparator(path);
  return std::string(slash == std::string_view::npos || path.size() == 1 ? path
                                                                         : path.substr(slash + 1));
}

std::string join(const std::string& dir, const std::string& name) {
  if (dir == ".") return name;
  if (dir == "/") return "/" + name;
  return dir + "/" + name;
}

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
    std::sort(names.begin(), names.end());  // byte order: char_traits<char> compares unsigned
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
