#pragma once
// The file-system calls of the file writer that can fail in ways a test must provoke.
// The defaults are the plain POSIX calls; a test overrides one to fail on its Nth call.
// Each returns like the POSIX call it stands for: -1 and errno on failure.

#include <cstddef>
#include <memory>

#include <sys/stat.h>
#include <sys/types.h>

namespace wstest::log::detail {

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual int open(const char* path, int flags, mode_t mode);
  virtual int rename(const char* from, const char* to);
  virtual int fstat(int fd, struct stat* st);
  // The log file's writes, and taking back the part of a line a short write left behind.
  virtual ssize_t write(int fd, const void* buf, std::size_t n);
  virtual off_t lseek(int fd, off_t offset, int whence);
  virtual int ftruncate(int fd, off_t length);
};

// The plain POSIX calls, shared by every writer that was given no other.
std::shared_ptr<FileSystem> systemFileSystem();

}  // namespace wstest::log::detail
