#pragma once
// The file writer behind FileLogWriter: its configuration, the counts of the current file, the
// check before each line (rotation test, rotation, counting), and the seams tests set (clock,
// file system). Its code is in file.cpp, rotate.cpp and cleanup.cpp.

#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "log/detail/cleanup.hpp"
#include "log/detail/clock.hpp"
#include "log/detail/fs.hpp"
#include "log/detail/line_writer.hpp"
#include "log/detail/mux_writer.hpp"
#include "log/file.hpp"

namespace wstest::log {

// Locks, always taken in this order: startLock (for each line: the rotation test, rotation,
// counting and the line's write), then the line logger's lock, then the MuxWriter's lock (each
// line's write, and the whole replacement of the file).
class FileLogWriter::Impl {
 public:
  Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  void Destroy();
  void Flush();
  Err Init(const FileWriterOptions& options);
  Err Init(std::string_view config);
  Err WriteMsg(std::string_view msg, std::int32_t skip, std::int32_t level);
  FileWriterOptions options() const;

  // Opens Filename, holds it and takes its counts. Callers serialise it: Init runs before
  // the writer is enlisted, a rotation holds the MuxWriter's lock.
  Err StartLogger();
  // Renames the live file to the first free dated name and opens a fresh one, whose opening
  // day is that of `now`, the time of the line that is due. Called with startLock held.
  Err DoRotate(detail::TimePoint now);

  // For tests, before Init: the time source and the file-system calls.
  void setClock(detail::Clock clock) { clock_ = std::move(clock); }
  void setFileSystem(std::shared_ptr<detail::FileSystem> fs) {
    mw.setFileSystem(fs);
    fs_ = std::move(fs);
  }

  struct Counts {
    std::int32_t lines = 0;
    std::int32_t size = 0;
    std::int32_t opendate = 0;
  };
  // The counters of the current file, read under startLock.
  Counts counts();

  // Configuration, set by Init and fixed afterwards (so read without a lock). The defaults are
  // those of FileWriterOptions.
  std::string Filename;
  std::int32_t Maxlines = FileWriterOptions{}.maxlines;
  std::int32_t Maxsize = FileWriterOptions{}.maxsize;
  bool Daily = FileWriterOptions{}.daily;
  std::int64_t Maxdays = FileWriterOptions{}.maxdays;
  bool Rotate = FileWriterOptions{}.rotate;
  std::int32_t Level = FileWriterOptions{}.level;

 private:
  Err startLogger(bool& opened, detail::TimePoint now);
  Err createLogFile(detail::File& fd);
  Err initFd(detail::File fd, detail::TimePoint now);
  bool rotationDue(detail::TimePoint now);
  void reportRotateFailure(const Err& e) const;
  // The rotation test, a rotation when it is due, and counting the line; startLock held.
  void docheck(std::int32_t size, detail::TimePoint now);
  void deleteOldLog();

  // The line logger (not the asynchronous Logger); writes through mw.
  detail::LineWriter Logger;
  detail::MuxWriter mw;

  // Guarded by startLock once the writer is enlisted.
  std::int32_t maxlines_curlines = 0;
  std::int32_t maxsize_cursize = 0;
  std::int32_t daily_opendate = 0;
  detail::FileId live_;         // the held file
  bool reopenPending_ = false;  // renamed away, but no fresh file opened yet
  bool destroyed_ = false;
  std::time_t daySecond_ = -1;  // the day test's last clock reading, in whole seconds
  int dayOfMonth_ = 0;          // and its local day of the month
  std::mutex startLock;

  detail::Clock clock_ = detail::systemNow;
  std::shared_ptr<detail::FileSystem> fs_ = detail::systemFileSystem();
};

namespace detail {

// The failure texts that a failed rotation reports ("get stat: ...", "rotate: ...",
// "Rotate: ...", "Rotate StartLogger: ...") end in a line feed of their own, so that each
// report on standard error is followed by an empty line: that is their fixed form.
inline Err lineEnded(std::string text) {
  text += '\n';
  return Err(std::move(text));
}

// `s` double-quoted with backslash escapes, as the rotation report prints the file name.
std::string quote(std::string_view s);

}  // namespace detail
}  // namespace wstest::log
