// Removal of old rotated log files: the walk, and its start in the background after each
// rotation.

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "log/detail/cleanup.hpp"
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
       TimePoint now)
      : fs_(fs), prefix_(baseOf(filename)), live_(live) {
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

  static Err cannotExamine(const std::string& path, int err) {
    return Err(fmt::format("Unable to delete old log '{}', error: {}", path,
                           std::generic_category().message(err)));
  }

  FileSystem& fs_;
  std::string prefix_;
  FileId live_;
  std::int64_t limit_ = 0;
};

}  // namespace

Err deleteOldLog(FileSystem& fs, const std::string& filename, std::int64_t maxdays, FileId live,
                 TimePoint now) {
  Walk walk(fs, filename, maxdays, live, now);
  return walk.root(dirOf(filename));
}

}  // namespace detail

// The walk runs detached with copies of all it needs, so neither the writer's end nor the
// process's end can pull anything from under it.
void FileLogWriter::Impl::deleteOldLog() {
  try {
    std::thread([fs = fs_, filename = Filename, maxdays = Maxdays, live = live_, now = clock_()] {
      detail::deleteOldLog(*fs, filename, maxdays, live, now);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the files stay until the next rotation's clean-up.
  }
}

}  // namespace wstest::log
