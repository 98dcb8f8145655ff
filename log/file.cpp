// The file writer: configuration, opening and counting its file, the check before each line
// and the line's write; FileLogWriter's public face, its factory and its NewLogger. Rotation is
// in rotate.cpp, the clean-up of old files in cleanup.cpp.

#include "log/file.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "log/detail/file_writer.hpp"
#include "log/detail/json_config.hpp"
#include "log/detail/logger_access.hpp"
#include "log/detail/quote.hpp"

namespace wstest::log {

namespace {

std::string describe(int err) { return std::generic_category().message(err); }

// Counters are 32-bit; they stop at the top instead of wrapping.
std::int32_t saturate(std::int64_t v) {
  constexpr std::int64_t kTop = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v > kTop ? kTop : v);
}

}  // namespace

namespace detail {

std::shared_ptr<FileSystem> systemFileSystem() {
  static const auto kSystem = std::make_shared<FileSystem>();
  return kSystem;
}

}  // namespace detail

namespace {
// Lines of a batch go out in writes of about this many bytes: few enough calls, and a buffer
// that stays in the cache.
constexpr std::size_t kBatchWrite = 64 * 1024;
}  // namespace

FileLogWriter::Impl::Impl() = default;

FileLogWriter::Impl::Counts FileLogWriter::Impl::counts() {
  std::lock_guard lk(startLock);
  return {maxlines_curlines, maxsize_cursize, daily_opendate};
}

Err FileLogWriter::Impl::Init(std::string_view config) {
  FileWriterOptions o = options();
  const detail::ConfigField fields[] = {
      {"filename", &o.filename}, {"maxlines", &o.maxlines}, {"maxsize", &o.maxsize},
      {"daily", &o.daily},       {"maxdays", &o.maxdays},   {"rotate", &o.rotate},
      {"level", &o.level},
  };
  if (Err e = detail::decodeConfig(config, fields)) return e;
  return Init(o);
}

Err FileLogWriter::Impl::Init(const FileWriterOptions& options) {
  Filename = options.filename;
  Maxlines = options.maxlines;
  Maxsize = options.maxsize;
  Daily = options.daily;
  Maxdays = options.maxdays;
  Rotate = options.rotate;
  Level = options.level;
  if (Filename.empty()) return Err("config must have filename");
  mw.setReportName(fmt::format("FileLogWriter({})", detail::quote(Filename)));
  return openLogFile();
}

FileWriterOptions FileLogWriter::Impl::options() const {
  return {Filename, Maxlines, Maxsize, Daily, Maxdays, Rotate, Level};
}

Err FileLogWriter::Impl::openLogFile() {
  bool opened = false;
  return openLogFile(opened, now());
}

// `opened` tells a rotation whether the fresh file is held, even when counting it failed.
// `now` gives the opening day.
Err FileLogWriter::Impl::openLogFile(bool& opened, detail::TimePoint now) {
  detail::File fd = detail::kNoFile;
  if (Err e = createLogFile(fd)) return e;
  mw.SetFd(fd);
  opened = true;
  return initFd(fd, now);
}

Err FileLogWriter::Impl::createLogFile(detail::File& fd) {
  fd = fs_->openAppend(Filename);
  if (fd == detail::kNoFile) return Err(fmt::format("open {}: {}", Filename, describe(errno)));
  return {};
}

Err FileLogWriter::Impl::initFd(detail::File fd, detail::TimePoint now) {
  detail::FileInfo info;
  if (fs_->examine(fd, info) != 0) return detail::lineEnded("get stat: " + describe(errno));
  live_ = info.id;
  maxsize_cursize = saturate(info.size);
  daily_opendate = detail::localTime(now).tm_mday;
  if (info.size <= 0) {
    maxlines_curlines = 0;
    return {};
  }
  // Read back by name and count line feeds as they stream past: the file may be large.
  const detail::File in = fs_->openRead(Filename);
  if (in == detail::kNoFile) return Err(fmt::format("open {}: {}", Filename, describe(errno)));
  std::array<char, 64 * 1024> buf;
  std::int64_t feeds = 0;
  for (;;) {
    const std::int64_t n = fs_->read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      fs_->close(in);
      return Err(fmt::format("read {}: {}", Filename, describe(err)));
    }
    if (n == 0) break;
    feeds += std::count(buf.begin(), buf.begin() + n, '\n');
  }
  fs_->close(in);
  maxlines_curlines = saturate(feeds + 1);
  return {};
}

Err FileLogWriter::Impl::WriteMsg(std::string_view msg, std::int32_t skip, std::int32_t level) {
  const LoggerInterface::Message m{msg, skip, level};
  writeBatch({&m, 1});
  return {};
}

void FileLogWriter::Impl::writePending() {
  if (pendingEnds_.empty()) return;
  mw.Write(pending_, pendingEnds_);  // what cannot be written is lost; mw says so
  pending_.clear();
  pendingEnds_.clear();
  // A rare huge message should not pin its memory for the rest of the process.
  if (pending_.capacity() > 4 * kBatchWrite) std::string().swap(pending_);
}

// The check and the write of each line under startLock, with one clock reading for the day
// test, the opening day of a fresh file and the lines' headers: each line goes into the file it
// was counted for, so that several writers still leave exactly Maxlines lines in each rotated
// file, and no file takes a line dated another day than the day test saw (with a reading on
// each side of midnight, a line dated the new day would end the old day's file). A batch is
// written at one moment, so one reading serves all of its lines.
void FileLogWriter::Impl::writeBatch(std::span<const LoggerInterface::Message> batch) {
  std::lock_guard lk(startLock);
  const detail::TimePoint now = this->now();
  for (const LoggerInterface::Message& m : batch) {
    if (m.level < Level) continue;
    docheck(saturate(static_cast<std::int64_t>(m.msg.size()) + 24), now);
    lines_.append(pending_, m.msg, now);
    pendingEnds_.push_back(pending_.size());
    if (pending_.size() >= kBatchWrite) writePending();
  }
  writePending();
}

void FileLogWriter::Impl::docheck(std::int32_t size, detail::TimePoint now) {
  if (destroyed_) return;
  if (Rotate && rotationDue(now)) {
    writePending();  // the lines counted for the file being replaced go into it
    if (Err e = DoRotate(now)) {
      reportRotateFailure(e);
      return;
    }
  }
  maxlines_curlines = saturate(std::int64_t{maxlines_curlines} + 1);
  maxsize_cursize = saturate(std::int64_t{maxsize_cursize} + size);
}

void FileLogWriter::Impl::Flush() {
  // Under the lock, so the file cannot be replaced or closed while it is synced.
  std::lock_guard lk(startLock);
  mw.sync();
}

void FileLogWriter::Impl::Destroy() {
  {
    std::lock_guard lk(startLock);
    destroyed_ = true;  // no rotation may open a fresh file, or ask for a walk, after this
    mw.Close();
  }
  // Outside startLock: the walk takes no lock of the writer's, yet a writer still waiting for
  // startLock need not wait for the walk too.
  cleanup_.stop();
}

// ---- FileLogWriter: the writer above, behind its public face

FileLogWriter::FileLogWriter() : impl_(std::make_unique<Impl>()) {}
FileLogWriter::~FileLogWriter() = default;

Err FileLogWriter::Init(const FileWriterOptions& options) { return impl_->Init(options); }
Err FileLogWriter::Init(std::string_view config) { return impl_->Init(config); }
Err FileLogWriter::WriteMsg(std::string_view msg, std::int32_t skip, std::int32_t level) {
  return impl_->WriteMsg(msg, skip, level);
}
void FileLogWriter::writeBatch(std::span<const Message> batch, std::vector<Failure>& /*failed*/) {
  impl_->writeBatch(batch);  // like WriteMsg, never fails
}
void FileLogWriter::Flush() { impl_->Flush(); }
void FileLogWriter::Destroy() { impl_->Destroy(); }
const std::string& FileLogWriter::filename() const { return impl_->Filename; }
FileWriterOptions FileLogWriter::options() const { return impl_->options(); }

std::unique_ptr<LoggerInterface> NewFileWriter() { return std::make_unique<FileLogWriter>(); }

void NewLogger(std::int64_t bufLen, const FileWriterOptions& options) {
  detail::listAndConfigure(bufLen, "file", [&](Logger& l) {
    auto out = std::make_unique<FileLogWriter>();
    if (Err err = out->Init(options)) return err;
    detail::LoggerAccess::keep(l, "file", std::move(out));
    return Err();
  });
}

}  // namespace wstest::log
