#pragma once
// The file writer behind FileLogWriter: its configuration, the counts of the current file, the
// check before each line (rotation test, rotation, counting), and the seams tests set (clock,
// file system). Its code is in file.cpp, rotate.cpp and cleanup.cpp.

#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "log/detail/cleanup.hpp"
#include "log/detail/clock.hpp"
#include "log/detail/fs.hpp"
#include "log/detail/line_writer.hpp"
#include "log/detail/mux_writer.hpp"
#include "log/file.hpp"

namespace wstest::log {

// One lock: startLock, held from each line's rotation test through its counting to its write,
// and so over a rotation too. That is what keeps every line whole, in order and in the file it
// was counted for, also with several writers; the line logger and the MuxWriter work under it
// and take no lock of their own (a second lock on the line's path would guard nothing more).
// Hidden in a shared build of the library, although the class it belongs to is exported.
class __attribute__((visibility("hidden"))) FileLogWriter::Impl {
 public:
  Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  void Destroy();
  void Flush();
  Err Init(const FileWriterOptions& options);
  Err Init(std::string_view config);
  // A batch of one.
  Err WriteMsg(std::string_view msg, std::int32_t skip, std::int32_t level);
  // The one write path: the messages of at least Level, in order, each checked for rotation
  // and counted; the lines that follow each other go out in one write, and those before a
  // rotation reach the file before it is replaced.
  void writeBatch(std::span<const LoggerInterface::Message> batch);
  FileWriterOptions options() const;

  // Opens Filename, holds it and takes its counts. Callers serialise it: Init runs before
  // the writer is enlisted, a rotation holds startLock. (The writer's StartLogger, named for
  // what it does; a failed reopening still reports as "Rotate StartLogger: ...".)
  Err openLogFile();
  // Renames the live file to the first free dated name and opens a fresh one, whose opening
  // day is that of `now`, the time of the line that is due. Called with startLock held.
  Err DoRotate(detail::TimePoint now);

  // For tests, before Init: the time source (empty: the system clock) and the file-system calls.
  void setClock(detail::Clock clock) { clock_ = std::move(clock); }
  // The time now by the clock in effect.
  detail::TimePoint now() const { return clock_ ? clock_() : detail::systemNow(); }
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
  Err openLogFile(bool& opened, detail::TimePoint now);
  Err createLogFile(detail::File& fd);
  Err initFd(detail::File fd, detail::TimePoint now);
  bool rotationDue(detail::TimePoint now);
  void reportRotateFailure(const Err& e) const;
  // The rotation test, a rotation when it is due (the lines checked before it written out
  // first), and counting the line; startLock held.
  void docheck(std::int32_t size, detail::TimePoint now);
  // Writes the lines checked and not yet written; startLock held. Inline in writeBatch (its
  // one file), so that a line's write is a call less deep (see MuxWriter::Write).
  [[gnu::always_inline]] inline void writePending();
  // Asks cleanup_ for a walk, after a rotation; startLock held.
  void deleteOldLog();

  // Makes the lines that go through mw.
  detail::LineWriter lines_;
  detail::MuxWriter mw;
  // Lines checked and counted, not yet written, and where each ends; guarded by startLock, and
  // empty between two calls of writeBatch.
  std::string pending_;
  std::vector<std::size_t> pendingEnds_;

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

  // Empty for the system clock, read then without the indirect call: every line reads the clock,
  // and on return from the line's write system call an indirect call is one more the CPU
  // mispredicts.
  detail::Clock clock_;
  std::shared_ptr<detail::FileSystem> fs_ = detail::systemFileSystem();
  // Last, so that the walk has ended before anything else of the writer goes.
  detail::Cleanup cleanup_;
};

namespace detail {

// The failure texts that a failed rotation reports ("get stat: ...", "rotate: ...",
// "Rotate: ...", "Rotate StartLogger: ...") end in a line feed of their own, so that each
// report on standard error is followed by an empty line: that is their fixed form.
inline Err lineEnded(std::string text) {
  text += '\n';
  return Err(std::move(text));
}

}  // namespace detail
}  // namespace wstest::log
