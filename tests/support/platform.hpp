#pragma once
// What the tests ask of the operating system beyond std::filesystem, one implementation per
// platform (platform_posix.cpp, platform_windows.cpp), so that no test carries an #ifdef.
// Where a platform lacks something, the function that a test asks first says why, and the test
// skips with that reason.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

namespace wstest::testing {

enum class StdStream { out, err };

// Sends standard output or standard error into `file` for the object's life: both what the
// process writes to the stream itself (the library's lines) and what goes through the C
// runtime.
class StreamCapture {
 public:
  StreamCapture(StdStream which, const std::filesystem::path& file);
  ~StreamCapture();
  StreamCapture(const StreamCapture&) = delete;
  StreamCapture& operator=(const StreamCapture&) = delete;

  // Ends the capture and returns what was written.
  std::string finish();

 private:
  void restore();
  struct Saved;
  std::unique_ptr<Saved> saved_;
  std::filesystem::path file_;
};

// Sets the last modification time of `p` itself (a symbolic link, not what it points to) to
// `seconds` since 1970 plus `nanoseconds`, kept as precisely as the file system allows.
std::error_code setModifiedTime(const std::filesystem::path& p, std::int64_t seconds,
                                long nanoseconds = 0);

// Makes `link` a symbolic link to `target`, or says why it cannot.
std::error_code makeSymlink(const std::filesystem::path& target, const std::filesystem::path& link);

// What tells the file system that holds `p` itself (a link is not followed) from another, or
// an error; removeTree() never crosses from one into another.
std::uint64_t fileSystemOf(const std::filesystem::path& p, std::error_code& ec);

// `prefix` (ASCII) followed by a character that does not convert to text cleanly: a byte that
// is not UTF-8 on POSIX, a UTF-16 surrogate without its pair on Windows. Files can bear such
// names, though no text names them.
std::filesystem::path unconvertibleName(const std::string& prefix);

// Sets a variable in this process's environment, which the processes it starts inherit.
void setEnvironment(const char* name, const char* value);

// Permission bits of new files (0660 less the umask): why this system has none, or nullptr.
const char* whyNoModeBits();

// Sets the umask for the object's life, where there are mode bits at all.
class ScopedUmask {
 public:
  explicit ScopedUmask(unsigned mask);
  ~ScopedUmask();
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  unsigned saved_ = 0;
};

// A limit on the size of the files that this process writes, for the object's life: the write
// that crosses it takes what fits, the next fails (without a signal that ends the process).
class FileSizeLimit {
 public:
  // Why this system has no such limit, or nullptr.
  static const char* unsupported();

  FileSizeLimit();
  ~FileSizeLimit();  // the limit in effect before
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  std::error_code set(std::uint64_t bytes);
  std::error_code lift();

 private:
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

}  // namespace wstest::testing
