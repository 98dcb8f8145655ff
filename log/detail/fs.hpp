#pragma once
// The file writer's operations on files and directories, behind one interface: the system's own
// (os_posix.cpp, os_windows.cpp), or a test's that fails on its Nth call.
//
// Each returns like the POSIX call it stands for: -1 (for a file, kNoFile) with errno set on
// failure. Windows' errors are given as the errno values they stand for, so that the library's
// texts read alike everywhere.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace wstest::log::detail {

// An open file: a descriptor on POSIX, a handle on Windows.
using File = std::intptr_t;
inline constexpr File kNoFile = -1;

// What identifies a file under any of its names: device and inode, or volume and file index.
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t index = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

struct FileInfo {
  bool directory = false;
  std::int64_t size = 0;      // bytes
  std::int64_t modified = 0;  // the last modification, in whole seconds since 1970
  FileId id;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Opens `path` for appending, creating it when missing: with permissions 0660 less the umask
  // on POSIX; on Windows shared for reading, writing and deleting, so that other programs can
  // read the live file and it can be renamed while it is open.
  virtual File openAppend(const std::string& path);
  virtual File openRead(const std::string& path);
  virtual std::int64_t read(File file, char* buf, std::size_t n);
  // Appends: a short count when the system takes less (a full disk, a file size limit).
  virtual std::int64_t write(File file, const char* buf, std::size_t n);
  // Cuts the file back to its first `size` bytes.
  virtual int truncate(File file, std::int64_t size);
  // Commits what was written to storage.
  virtual int sync(File file);
  virtual int close(File file);
  // The open file, and a path without following a symbolic link.
  virtual int examine(File file, FileInfo& info);
  virtual int examine(const std::string& path, FileInfo& info);
  // Renames, replacing an entry of the new name.
  virtual int rename(const std::string& from, const std::string& to);
  // The names in directory `dir`, without "." and "..".
  virtual int list(const std::string& dir, std::vector<std::string>& names);
  virtual int remove(const std::string& path);
};

// The system's calls, shared by every writer that was given no other.
std::shared_ptr<FileSystem> systemFileSystem();

// The characters that separate the elements of a path: '/', and on Windows '\\' too.
bool isPathSeparator(char c);

}  // namespace wstest::log::detail
