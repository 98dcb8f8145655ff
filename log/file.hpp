#pragma once
// The "file" adapter: log lines appended to one file, rotated by lines, size and day, with the
// old rotated files removed in the background.

#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "detail/clock.hpp"
#include "detail/fs.hpp"
#include "detail/line_writer.hpp"
#include "log.hpp"

namespace wstest::log {

// Lockable holder of the open log file, through which every line is written.
class MuxWriter {
 public:
  MuxWriter() = default;
  ~MuxWriter();
  MuxWriter(const MuxWriter&) = delete;
  MuxWriter& operator=(const MuxWriter&) = delete;

  struct WriteResult {
    std::size_t n = 0;
    int error = 0;  // errno, 0 on success
  };
  // Takes the lock and writes all of `bytes` at once. With no file held, or after Close,
  // nothing is written and the error is EBADF. When the system takes only part of them (a
  // full disk, a file size limit), the part is cut off the file again, so no piece of a line
  // stays behind; where the file cannot be cut, the piece is ended with a line feed before the
  // next line, so that line never continues it.
  WriteResult Write(std::string_view bytes);
  // The file-system calls to write through; before the writer is enlisted.
  void setFileSystem(std::shared_ptr<detail::FileSystem> fs) { fs_ = std::move(fs); }

  // Hold `fd` from now on, closing the file held before. Caller holds the lock, or has the
  // writer to itself (before it is enlisted).
  void SetFd(int fd);
  // Closes the held file; later writes fail. Harmless when nothing is open. Caller holds
  // the lock. The descriptor number is forgotten, never closed twice: it may be reused.
  void Close();
  // Commits the held file to storage. Caller holds the lock.
  void Sync();

  // Not re-entrant. lock() and unlock() are the same, so that std::scoped_lock can hold it.
  void Lock() { lock_.lock(); }
  void Unlock() { lock_.unlock(); }
  void lock() { Lock(); }
  void unlock() { Unlock(); }

 private:
  // Writes all of `bytes`; 0 or the errno of the write that failed, with the count that
  // reached the file in `written`.
  int writeAll(std::string_view bytes, std::size_t& written);
  // Cuts the last `written` bytes off the file, or marks the line torn when it cannot.
  void takeBack(std::size_t written);

  std::mutex lock_;
  int fd_ = -1;
  bool torn_ = false;  // the file ends in part of a line that could not be cut off
  std::shared_ptr<detail::FileSystem> fs_ = detail::systemFileSystem();
};

namespace detail {
// Identity of a file, to recognise the live log file under any name.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

// The clean-up walk over the directory of `filename`: removes every entry that is not a
// directory, whose name begins with the last element of `filename`, and whose modification
// time in whole seconds is strictly before `now` minus `maxdays` days. Never removes `live`.
// Returns the error that ended the walk early ("Unable to delete old log ..."), if any.
Err deleteOldLog(const std::string& filename, std::int64_t maxdays, FileId live, TimePoint now);

// `s` double-quoted with backslash escapes, as the rotation report prints the file name.
std::string quote(std::string_view s);
}  // namespace detail

// The writer's methods are called as the logger core calls outputs: Init once, then WriteMsg
// from one thread at a time (several threads are safe too: each line goes whole into one file),
// then Flush and Destroy. Flush may run beside WriteMsg.
//
// Locks, always taken in this order: startLock (the rotation test, rotation and counting),
// then the MuxWriter's lock (each line's write, and the whole replacement of the file).
// The line logger's lock is also taken before the MuxWriter's lock, never with startLock.
class FileLogWriter final : public LoggerInterface {
 public:
  FileLogWriter();
  ~FileLogWriter() override;
  FileLogWriter(const FileLogWriter&) = delete;
  FileLogWriter& operator=(const FileLogWriter&) = delete;

  void Destroy() override;
  void Flush() override;
  Err Init(std::string_view config) override;
  Err WriteMsg(std::string_view msg, std::int32_t skip, std::int32_t level) override;

  // Opens Filename, holds it and takes its counts. Callers serialise it: Init runs before
  // the writer is enlisted, a rotation holds the MuxWriter's lock.
  Err StartLogger();
  // Renames the live file to the first free dated name and opens a fresh one. Called with
  // startLock held.
  Err DoRotate();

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

  // Configuration, set by Init and fixed afterwards (so read without a lock).
  std::string Filename;
  std::int32_t Maxlines = 1000000;
  std::int32_t Maxsize = 1 << 28;  // 256 MiB
  bool Daily = true;
  std::int64_t Maxdays = 7;
  bool Rotate = true;
  std::int32_t Level = TRACE;

 private:
  Err startLogger(bool& opened);
  Err createLogFile(int& fd);
  Err initFd(int fd);
  bool rotationDue();
  void reportRotateFailure(const Err& e) const;
  void docheck(std::int32_t size);
  void deleteOldLog();

  // The line logger (not the asynchronous Logger); writes through mw.
  detail::LineWriter Logger;
  MuxWriter mw;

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

std::unique_ptr<LoggerInterface> NewFileWriter();

}  // namespace wstest::log
