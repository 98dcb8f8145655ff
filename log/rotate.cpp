// Rotation of the file writer's log file: the test before each line, the rotation itself, and
// the report of a failed one on standard error.

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "log/detail/file_writer.hpp"
#include "log/detail/line_writer.hpp"
#include "log/detail/quote.hpp"

namespace wstest::log {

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
