// Rotation of the file writer's log file: the test before each line, the rotation itself, and
// the report of a failed one on standard error (with the quoting of the file name it prints).

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "log/detail/file_writer.hpp"
#include "log/detail/line_writer.hpp"

namespace wstest::log {

namespace detail {

// `s` between double quotes. Printable ASCII stands as it is, but for the quote and the
// backslash, which get a backslash before them. The control characters with a C escape are
// written as \a \b \f \n \r \t \v, other bytes below 0x80 and every byte that is not part
// of a well-formed UTF-8 sequence as \xHH. A well-formed multi-byte character stands as it is
// unless it is invisible or breaks lines (up to U+00A0, U+00AD, U+2028, U+2029, U+FEFF),
// which is written as \uHHHH.
std::string quote(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\a': out += "\\a"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\v': out += "\\v"; ++i; continue;
      default: break;
    }
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    // A multi-byte UTF-8 sequence: its length and whether it is well formed.
    const std::size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
    bool valid = len != 0 && c <= 0xf4 && !(len == 2 && c < 0xc2) && i + len <= s.size();
    std::uint32_t cp = len == 2 ? (c & 0x1fu) : len == 3 ? (c & 0x0fu) : (c & 0x07u);
    for (std::size_t k = 1; valid && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) valid = false;
      cp = (cp << 6) | (cc & 0x3fu);
    }
    if (valid && ((len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) ||
                  (len == 4 && (cp < 0x10000 || cp > 0x10ffff))))
      valid = false;
    if (!valid) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    if (cp <= 0xa0 || cp == 0xad || cp == 0x2028 || cp == 0x2029 || cp == 0xfeff)
      out += fmt::format("\\u{:04x}", cp);  // invisible or line-breaking characters
    else
      out.append(s.substr(i, len));
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace detail

namespace {

std::string dateOf(detail::TimePoint t) {
  const std::tm tm = detail::localTime(t);
  return fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

bool exists(detail::FileSystem& fs, const std::string& path) {
  detail::FileInfo info;
  return fs.examine(path, info) == 0;
}

}  // namespace

bool FileLogWriter::Impl::rotationDue(detail::TimePoint now) {
  // A fresh file that could not be opened after the rename is due at once, whatever the counts.
  if (reopenPending_) return true;
  if (Maxlines > 0 && maxlines_curlines >= Maxlines) return true;
  if (Maxsize > 0 && maxsize_cursize >= Maxsize) return true;
  if (!Daily) return false;
  if (detail::wholeSeconds(now) != daySecond_) {
    daySecond_ = detail::wholeSeconds(now);
    dayOfMonth_ = detail::localTime(now).tm_mday;
  }
  return dayOfMonth_ != daily_opendate;
}

void FileLogWriter::Impl::reportRotateFailure(const Err& e) const {
  detail::writeLine(detail::Stream::err,
                    fmt::format("FileLogWriter({}): {}", detail::quote(Filename), e.text()));
}

// The live file keeps taking lines until the fresh one is open: it is renamed while open,
// and closed only when the fresh one replaces it. So a failed rename or open loses nothing;
// the next message tries again.
Err FileLogWriter::Impl::DoRotate(detail::TimePoint now) {
  std::string fname;
  if (!reopenPending_) {
    if (!exists(*fs_, Filename)) return {};
    for (int num = 1; num <= 999 && fname.empty(); ++num) {
      std::string candidate = fmt::format("{}.{}.{:03d}", Filename, dateOf(this->now()), num);
      if (!exists(*fs_, candidate)) fname = std::move(candidate);
    }
    if (fname.empty())
      return detail::lineEnded("rotate: cannot find free log number to rename " + Filename);
  }

  if (!reopenPending_) {
    if (fs_->rename(Filename, fname) != 0) {
      return detail::lineEnded(fmt::format("Rotate: rename {} {}: {}", Filename, fname,
                                           std::generic_category().message(errno)));
    }
    reopenPending_ = true;
  }
  bool opened = false;
  const Err e = openLogFile(opened, now);
  if (opened) reopenPending_ = false;
  if (e) return detail::lineEnded("Rotate StartLogger: " + e.text());
  deleteOldLog();
  return {};
}

}  // namespace wstest::log
