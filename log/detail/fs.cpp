// The file-system seam's defaults: the plain POSIX calls.

#include "log/detail/fs.hpp"

#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace wstest::log::detail {

// Forwards each file operation to the POSIX call of the same name and hands back its result,
// leaving errno as that call set it. The leading `::` is needed: without it the name would find
// the member itself and recurse.
int FileSystem::open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int FileSystem::rename(const char* from, const char* to) { return ::rename(from, to); }
int FileSystem::fstat(int fd, struct stat* st) { return ::fstat(fd, st); }
ssize_t FileSystem::write(int fd, const void* buf, std::size_t n) { return ::write(fd, buf, n); }
off_t FileSystem::lseek(int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); }
int FileSystem::ftruncate(int fd, off_t length) { return ::ftruncate(fd, length); }

// Created on the first call, which C++ makes thread-safe for a local static; later calls return
// further owners of the same object.
std::shared_ptr<FileSystem> systemFileSystem() {
  static const auto kSystem = std::make_shared<FileSystem>();
  return kSystem;
}

}  // namespace wstest::log::detail
