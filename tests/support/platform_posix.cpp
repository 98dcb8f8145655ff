// The tests' platform helpers on POSIX systems: descriptors 1 and 2 redirected with dup2,
// times set with utimensat, the umask and RLIMIT_FSIZE.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/platform.hpp"
#include "tests/support/temp_dir.hpp"

namespace wstest::testing {

namespace {
// Reads errno, so it has to be called straight after the failed call, before anything else can
// overwrite it.
std::error_code lastError() { return {errno, std::generic_category()}; }
}  // namespace

struct StreamCapture::Saved {
  int fd = -1;     // the stream's descriptor
  int saved = -1;  // a copy of what it was
};

StreamCapture::StreamCapture(StdStream which, const std::filesystem::path& file)
    : saved_(std::make_unique<Saved>()), file_(file) {
  saved_->fd = which == StdStream::out ? STDOUT_FILENO : STDERR_FILENO;
  // Text buffered before the capture must go to the old destination; flushed after dup2, it would
  // land in `file`.
  std::fflush(nullptr);
  saved_->saved = ::dup(saved_->fd);
  // O_CLOEXEC stays with `f` alone: dup2 clears it on the stream's descriptor, so child processes
  // still inherit the redirected stream.
  const int f = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ::dup2(f, saved_->fd);
  ::close(f);
}

StreamCapture::~StreamCapture() { restore(); }

std::string StreamCapture::finish() {
  // Restoring first flushes buffered text into the file before it is read; the destructor's later
  // call then finds nothing to do.
  restore();
  return readFile(file_);
}

void StreamCapture::restore() {
  // A negative copy means already restored, which makes finish() followed by the destructor
  // harmless.
  if (saved_->saved < 0) return;
  std::fflush(nullptr);
  ::dup2(saved_->saved, saved_->fd);
  ::close(saved_->saved);
  saved_->saved = -1;
}

std::error_code setModifiedTime(const std::filesystem::path& p, std::int64_t seconds,
                                long nanoseconds) {
  const timespec t{static_cast<time_t>(seconds), nanoseconds};
  // utimensat takes the access time first and the modification time second, so both are set to
  // `t`.
  const timespec times[2] = {t, t};
  if (::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return lastError();
  return {};
}

std::error_code makeSymlink(const std::filesystem::path& target,
                            const std::filesystem::path& link) {
  std::error_code ec;
  std::filesystem::create_symlink(target, link, ec);
  return ec;
}

std::uint64_t fileSystemOf(const std::filesystem::path& p, std::error_code& ec) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) {
    // The 0 returned here is no device number; callers must look at `ec` first.
    ec = lastError();
    return 0;
  }
  ec.clear();
  return static_cast<std::uint64_t>(st.st_dev);
}

std::filesystem::path unconvertibleName(const std::string& prefix) {
  // The byte 0xFF occurs nowhere in valid UTF-8.
  return std::filesystem::path(prefix + "\xff");
}

void setEnvironment(const char* name, const char* value) { ::setenv(name, value, 1); }

const char* whyNoModeBits() { return nullptr; }

// umask() returns the previous mask while setting the new one. The mask belongs to the whole
// process, so other threads' new files are affected too, and nested objects must end in reverse
// order.
ScopedUmask::ScopedUmask(unsigned mask) : saved_(::umask(static_cast<mode_t>(mask))) {}
ScopedUmask::~ScopedUmask() { ::umask(static_cast<mode_t>(saved_)); }

struct FileSizeLimit::Saved {
  rlimit limit{};
  void (*handler)(int) = SIG_DFL;
};

const char* FileSizeLimit::unsupported() { return nullptr; }

FileSizeLimit::FileSizeLimit() : saved_(std::make_unique<Saved>()) {
  ::getrlimit(RLIMIT_FSIZE, &saved_->limit);
  // Crossing the limit raises SIGXFSZ, which would end the process; ignored, as the service
  // does, the write fails with EFBIG instead.
  saved_->handler = std::signal(SIGXFSZ, SIG_IGN);
}

FileSizeLimit::~FileSizeLimit() {
  ::setrlimit(RLIMIT_FSIZE, &saved_->limit);
  // Comes after the limit is restored, so that SIGXFSZ stays ignored while the lowered limit is in
  // force.
  std::signal(SIGXFSZ, saved_->handler);
}

std::error_code FileSizeLimit::set(std::uint64_t bytes) {
  // Only the soft limit changes. Keeping the hard one lets a later set() or lift() raise the soft
  // limit again without privilege: set(4096), then set(8192) works if the hard limit allows 8192.
  rlimit limit = saved_->limit;
  limit.rlim_cur = static_cast<rlim_t>(bytes);
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return lastError();
  return {};
}

std::error_code FileSizeLimit::lift() {
  if (::setrlimit(RLIMIT_FSIZE, &saved_->limit) != 0) return lastError();
  return {};
}

}  // namespace wstest::testing
