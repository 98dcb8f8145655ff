#include "log/file.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "log/detail/json_config.hpp"

namespace wstest::log {

namespace detail {

int FileSystem::open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int FileSystem::rename(const char* from, const char* to) { return ::rename(from, to); }
int FileSystem::fstat(int fd, struct stat* st) { return ::fstat(fd, st); }
ssize_t FileSystem::write(int fd, const void* buf, std::size_t n) { return ::write(fd, buf, n); }
off_t FileSystem::lseek(int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); }
int FileSystem::ftruncate(int fd, off_t length) { return ::ftruncate(fd, length); }

std::shared_ptr<FileSystem> systemFileSystem() {
  static const auto fs = std::make_shared<FileSystem>();
  return fs;
}

}  // namespace detail

namespace {

std::string describe(int err) { return std::generic_category().message(err); }

// Counters are 32-bit; they stop at the top instead of wrapping.
std::int32_t saturate(std::int64_t v) {
  constexpr std::int64_t top = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v > top ? top : v);
}

}  // namespace

// ---- MuxWriter

MuxWriter::~MuxWriter() { Close(); }

MuxWriter::WriteResult MuxWriter::Write(std::string_view bytes) {
  std::lock_guard lk(lock_);
  if (fd_ < 0) return {0, EBADF};
  std::size_t written = 0;
  if (torn_) {
    if (const int err = writeAll("\n", written)) return {0, err};
    torn_ = false;
  }
  written = 0;
  const int err = writeAll(bytes, written);
  if (err == 0) return {bytes.size(), 0};
  if (written > 0) takeBack(written);
  return {0, err};
}

int MuxWriter::writeAll(std::string_view bytes, std::size_t& written) {
  return detail::writeAll(bytes, written,
                          [this](const char* p, std::size_t n) { return fs_->write(fd_, p, n); });
}

void MuxWriter::takeBack(std::size_t written) {
  // The file is opened for appending and only this writer appends to it: the line began
  // `written` bytes before where the file offset stands now.
  const off_t end = fs_->lseek(fd_, 0, SEEK_CUR);
  const auto part = static_cast<off_t>(written);
  if (end >= part && fs_->ftruncate(fd_, end - part) == 0) return;
  torn_ = true;
}

void MuxWriter::SetFd(int fd) {
  Close();
  fd_ = fd;
}

void MuxWriter::Close() {
  if (fd_ >= 0) ::close(fd_);  // a failed close is of no use to anyone here
  fd_ = -1;
  torn_ = false;  // a torn line stays with its file; the next file starts clean
}

void MuxWriter::Sync() {
  if (fd_ >= 0) ::fsync(fd_);
}

// ---- FileLogWriter

FileLogWriter::FileLogWriter()
    : Logger([this](std::string_view line) { mw.Write(line); }, [this] { return clock_(); }) {}

FileLogWriter::~FileLogWriter() = default;

FileLogWriter::Counts FileLogWriter::counts() {
  std::lock_guard lk(startLock);
  return {maxlines_curlines, maxsize_cursize, daily_opendate};
}

Err FileLogWriter::Init(std::string_view config) {
  const detail::ConfigField fields[] = {
      {"filename", &Filename}, {"maxlines", &Maxlines}, {"maxsize", &Maxsize},
      {"daily", &Daily},       {"maxdays", &Maxdays},   {"rotate", &Rotate},
      {"level", &Level},
  };
  if (Err e = detail::decodeConfig(config, fields)) return e;
  if (Filename.empty()) return Err("config must have filename");
  return StartLogger();
}

Err FileLogWriter::StartLogger() {
  bool opened = false;
  return startLogger(opened);
}

// `opened` tells a rotation whether the fresh file is held, even when counting it failed.
Err FileLogWriter::startLogger(bool& opened) {
  int fd = -1;
  if (Err e = createLogFile(fd)) return e;
  mw.SetFd(fd);
  opened = true;
  return initFd(fd);
}

Err FileLogWriter::createLogFile(int& fd) {
  fd = fs_->open(Filename.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0660);
  if (fd < 0) return Err(fmt::format("open {}: {}", Filename, describe(errno)));
  return {};
}

Err FileLogWriter::initFd(int fd) {
  struct stat st {};
  if (fs_->fstat(fd, &st) != 0) return Err(fmt::format("get stat: {}\n", describe(errno)));
  live_ = {st.st_dev, st.st_ino};
  maxsize_cursize = saturate(st.st_size);
  daily_opendate = detail::localTime(clock_()).tm_mday;
  if (st.st_size <= 0) {
    maxlines_curlines = 0;
    return {};
  }
  // Read back by name and count line feeds as they stream past: the file may be large.
  const int in = fs_->open(Filename.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (in < 0) return Err(fmt::format("open {}: {}", Filename, describe(errno)));
  std::array<char, 64 * 1024> buf;
  std::int64_t feeds = 0;
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(in);
      return Err(fmt::format("read {}: {}", Filename, describe(err)));
    }
    if (n == 0) break;
    feeds += std::count(buf.begin(), buf.begin() + n, '\n');
  }
  ::close(in);
  maxlines_curlines = saturate(feeds + 1);
  return {};
}

Err FileLogWriter::WriteMsg(std::string_view msg, std::int32_t /*skip*/, std::int32_t level) {
  if (level < Level) return {};
  docheck(saturate(static_cast<std::int64_t>(msg.size()) + 24));
  Logger.Println(msg);  // a failed write loses the line without report, as documented
  return {};
}

void FileLogWriter::docheck(std::int32_t size) {
  std::lock_guard lk(startLock);
  if (destroyed_) return;
  if (Rotate && rotationDue()) {
    if (Err e = DoRotate()) {
      reportRotateFailure(e);
      return;
    }
  }
  maxlines_curlines = saturate(std::int64_t{maxlines_curlines} + 1);
  maxsize_cursize = saturate(std::int64_t{maxsize_cursize} + size);
}

void FileLogWriter::Flush() {
  // Under the lock, so the file cannot be replaced or closed while it is synced.
  std::scoped_lock lk(mw);
  mw.Sync();
}

void FileLogWriter::Destroy() {
  std::lock_guard check(startLock);  // the documented order: startLock, then the MuxWriter
  std::scoped_lock write(mw);
  destroyed_ = true;  // no rotation may open a fresh file after this
  mw.Close();
}

std::unique_ptr<LoggerInterface> NewFileWriter() { return std::make_unique<FileLogWriter>(); }

}  // namespace wstest::log
