// The MuxWriter: whole lines into the held log file, taking back what a short write left, and
// the reports of lines lost.

#include "log/detail/mux_writer.hpp"

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "log/detail/line_writer.hpp"

namespace wstest::log::detail {

MuxWriter::~MuxWriter() { Close(); }

void MuxWriter::writeLines(std::string_view bytes, std::span<const std::size_t> ends,
                           std::int64_t first) {
  std::size_t begin = 0;  // where the first line not yet dealt with begins
  std::size_t line = 0;   // and its index
  while (line < ends.size()) {
    std::size_t written = 0;
    bool whole = false;
    if (first != kNotTried) {
      // The first try was made inline: go on from it as writeAll would have.
      const bool again = first > 0 || (first < 0 && errno == EINTR);
      if (first > 0) written = static_cast<std::size_t>(first);
      if (!again) writeError_ = first < 0 ? errno : 0;
      first = kNotTried;
      whole = again && writeAll(bytes, written);
    } else {
      if (torn_) {
        if (!writeAll("\n", written)) {
          lost(writeError_);
          begin = ends[line++];  // this line is lost; the next one tries the line feed again
          continue;
        }
        torn_ = false;
        written = 0;
      }
      whole = writeAll(bytes.substr(begin), written);
    }
    if (whole) {
      if (losing_) wroteWhole(bytes.size() - begin);
      return;
    }
    // The lines wholly among the bytes that went out stay; the next one is cut back to where it
    // began, or lost when none of it went out.
    const std::size_t reached = begin + written;
    const std::size_t firstLine = line;
    while (ends[line] <= reached) ++line;
    if (losing_ && line > firstLine) wroteWhole(ends[line - 1] - begin);
    const std::size_t lineBegin = line == 0 ? 0 : ends[line - 1];
    if (reached > lineBegin) takeBack(reached - lineBegin);
    lost(writeError_);
    begin = ends[line++];
  }
}

bool MuxWriter::writeAll(std::string_view bytes, std::size_t& written) {
  return detail::writeAll(bytes, written, [this](const char* p, std::size_t n) {
    const std::int64_t r = fs_->write(fd_, p, n);
    if (r <= 0) writeError_ = r < 0 ? errno : 0;  // errno itself stays for writeAll to read
    return r;
  });
}

void MuxWriter::takeBack(std::size_t written) {
  // The file is opened for appending and only this writer appends to it: the line began
  // `written` bytes before its end.
  FileInfo info;
  const auto part = static_cast<std::int64_t>(written);
  if (fs_->examine(fd_, info) == 0 && info.size >= part &&
      fs_->truncate(fd_, info.size - part) == 0) {
    return;
  }
  torn_ = true;
}

void MuxWriter::lost(int err) {
  ++lost_;
  steady_ = 0;
  if (losing_) return;
  losing_ = true;
  const std::string why =
      err == 0 ? "the system took none of it" : std::generic_category().message(err);
  writeLine(Stream::err, fmt::format("{}: cannot write a line: {}; lines lost so far: {}",
                                     reportName_, why, lost_));
}

void MuxWriter::wroteWhole(std::size_t bytes) {
  steady_ += bytes;
  if (steady_ < kSteadyBytes) return;
  losing_ = false;
  steady_ = 0;
  writeLine(Stream::err,
            fmt::format("{}: lines are written again; lines lost so far: {}", reportName_, lost_));
}

void MuxWriter::SetFd(File fd) {
  Close();
  fd_ = fd;
}

void MuxWriter::Close() {
  if (fd_ != kNoFile) fs_->close(fd_);  // a failed close is of no use to anyone here
  fd_ = kNoFile;
  torn_ = false;  // a torn line stays with its file; the next file starts clean
}

void MuxWriter::sync() {
  if (fd_ != kNoFile) fs_->sync(fd_);
}

}  // namespace wstest::log::detail
