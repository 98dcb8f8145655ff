// Removal of old rotated log files: the walk, and its start in the background after each
// rotation.

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "log/detail/cleanup.hpp"
#include "log/detail/file_writer.hpp"

namespace wstest::log {

namespace detail {

namespace {

// Lexical cleaning of a slash-separated path: repeated slashes merged, "." dropped, ".."
// resolved against the element before it; "." for an empty result.
std::string cleanPath(std::string_view p) {
  const bool rooted = !p.empty() && p.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    const std::size_t start = i;
    while (i < p.size() && p[i] != '/') ++i;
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

std::string dirOf(std::string_view filename) {
  const std::size_t slash = filename.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return cleanPath(filename.substr(0, slash + 1));
}

std::string baseOf(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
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
  Walk(const std::string& filename, std::int64_t maxdays, FileId live, TimePoint now)
      : prefix_(baseOf(filename)), live_(live) {
    // Entries strictly before `limit_` are old. Saturated where maxdays leaves the range.
    std::int64_t span = 0;
    const std::int64_t n = wholeSeconds(now);
    if (__builtin_mul_overflow(maxdays, std::int64_t{86400}, &span) ||
        __builtin_sub_overflow(n, span, &limit_))
      limit_ = maxdays > 0 ? INT64_MIN : INT64_MAX;
  }

  Err root(const std::string& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return cannotExamine(dir, errno);
    return visit(dir, st);
  }

 private:
  Err visit(const std::string& path, const struct stat& st) {
    if (!S_ISDIR(st.st_mode)) {
      judge(path, st);
      return {};
    }
    std::vector<std::string> names;
    if (!readNames(path, names)) return {};  // an unreadable directory is skipped
    std::sort(names.begin(), names.end());   // byte order: char_traits<char> compares unsigned
    for (const std::string& name : names) {
      const std::string child = join(path, name);
      struct stat cst {};
      if (::lstat(child.c_str(), &cst) != 0) return cannotExamine(child, errno);
      if (Err e = visit(child, cst)) return e;
    }
    return {};
  }

  static bool readNames(const std::string& path, std::vector<std::string>& names) {
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) return false;
    errno = 0;
    while (const dirent* ent = ::readdir(d)) {
      const std::string_view name = ent->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
      errno = 0;
    }
    const bool ok = errno == 0;
    ::closedir(d);
    return ok;
  }

  void judge(const std::string& path, const struct stat& st) const {
    if (static_cast<std::int64_t>(st.st_mtim.tv_sec) >= limit_) return;
    if (!baseOf(path).starts_with(prefix_)) return;
    if (FileId{st.st_dev, st.st_ino} == live_) return;
    ::unlink(path.c_str());  // a failure (already gone, refused) changes nothing for the walk
  }

  static Err cannotExamine(const std::string& path, int err) {
    return Err(fmt::format("Unable to delete old log '{}', error: {}", path,
                           std::generic_category().message(err)));
  }

  std::string prefix_;
  FileId live_;
  std::int64_t limit_ = 0;
};

}  // namespace

Err deleteOldLog(const std::string& filename, std::int64_t maxdays, FileId live, TimePoint now) {
  Walk walk(filename, maxdays, live, now);
  return walk.root(dirOf(filename));
}

}  // namespace detail

// The walk runs detached with copies of all it needs, so neither the writer's end nor the
// process's end can pull anything from under it.
void FileLogWriter::Impl::deleteOldLog() {
  try {
    std::thread([filename = Filename, maxdays = Maxdays, live = live_, now = clock_()] {
      detail::deleteOldLog(filename, maxdays, live, now);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the files stay until the next rotation's clean-up.
  }
}

}  // namespace wstest::log
