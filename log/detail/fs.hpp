#pragma once
// The file-system calls of the file writer that can fail in ways a test must provoke.
// The defaults are the plain POSIX calls; a test overrides one to fail on its Nth call.
// Each returns like the POSIX call it stands for: -1 and errno on failure.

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
};

// The plain POSIX calls, shared by every writer that was given no other.
std::shared_ptr<FileSystem> systemFileSystem();

}  // namespace wstest::log::detail
