#pragma once
// The MuxWriter: the lockable holder of the file writer's open log file, through which every
// line is written and under whose lock a rotation replaces the file.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>

#include "log/detail/fs.hpp"

namespace wstest::log::detail {

class MuxWriter {
 public:
  MuxWriter() = default;
  ~MuxWriter();
  MuxWriter(const MuxWriter&) = delete;
  MuxWriter& operator=(const MuxWriter&) = delete;

  // Takes the lock and writes all of `bytes` at once. With no file held, or after Close,
  // nothing is written. When the system takes only part of them (a full disk, a file size
  // limit), the part is cut off the file again, so no piece of a line stays behind; where the
  // file cannot be cut, the piece is ended with a line feed before the next line, so that line
  // never continues it. A line that cannot be written is lost: nobody is told.
  void Write(std::string_view bytes);
  // The file-system calls to write through; before the writer is enlisted.
  void setFileSystem(std::shared_ptr<FileSystem> fs) { fs_ = std::move(fs); }

  // Hold `fd` from now on, closing the file held before. Caller holds the lock, or has the
  // writer to itself (before it is enlisted).
  void SetFd(File fd);
  // Closes the held file; later writes fail. Harmless when nothing is open. Caller holds
  // the lock. The file is forgotten, never closed twice: its number may be reused.
  void Close();
  // Commits the held file to storage. Caller holds the lock.
  void sync();

  // Not re-entrant. lock() and unlock() are the same, so that std::scoped_lock can hold it.
  void Lock() { lock_.lock(); }
  void Unlock() { lock_.unlock(); }
  void lock() { Lock(); }
  void unlock() { Unlock(); }

 private:
  // Writes all of `bytes`, counting in `written` what reached the file; whether all did.
  bool writeAll(std::string_view bytes, std::size_t& written);
  // Cuts the last `written` bytes off the file, or marks the line torn when it cannot.
  void takeBack(std::size_t written);

  std::mutex lock_;
  File fd_ = kNoFile;
  bool torn_ = false;  // the file ends in part of a line that could not be cut off
  std::shared_ptr<FileSystem> fs_ = systemFileSystem();
};

}  // namespace wstest::log::detail
