// The clean-up's lexical path operations.

#include "log/detail/path.hpp"

#include <vector>

#include "log/detail/fs.hpp"

namespace wstest::log::detail {

namespace {

// Where the last separator of `path` stands, or npos.
std::size_t lastSeparator(std::string_view path) {
  // The index is kept one above the character tested, so the unsigned counter ends at 0 without
  // wrapping and an empty path falls through to npos.
  for (std::size_t i = path.size(); i > 0; --i) {
    if (isPathSeparator(path[i - 1])) return i - 1;
  }
  return std::string_view::npos;
}

}  // namespace

// The parts are views into `p`, used as a stack: "/a/b//../c" pushes a and b, pops b at "..",
// pushes c and gives "/a/c".
std::string cleanFilePath(std::string_view p) {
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
      // A ".." already kept cannot be cancelled by another: "a/../../b" becomes "../b".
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
  const std::size_t slash = lastSeparator(filename);
  if (slash == std::string_view::npos) return ".";
  // The separator stays in the piece so that "/app.log" gives "/"; without it the empty piece
  // would clean to ".".
  return cleanFilePath(filename.substr(0, slash + 1));
}

std::string baseOf(std::string_view path) {
  while (path.size() > 1 && isPathSeparator(path.back())) path.remove_suffix(1);
  const std::size_t slash = lastSeparator(path);
  // The size test keeps "/" (or "///", trimmed to it) from yielding an empty name.
  return std::string(slash == std::string_view::npos || path.size() == 1 ? path
                                                                         : path.substr(slash + 1));
}

std::string join(const std::string& dir, const std::string& name) {
  if (dir == ".") return name;
  // The root already ends in its separator; the general case would give "//name".
  if (dir == "/") return "/" + name;
  return dir + "/" + name;
}

}  // namespace wstest::log::detail
