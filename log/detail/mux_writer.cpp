// The MuxWriter: whole lines into the held log file, and taking back what a short write left.

#include "log/detail/mux_writer.hpp"

#include <cerrno>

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
      first = kNotTried;
      whole = again && writeAll(bytes, written);
    } else {
      if (torn_) {
        if (!writeAll("\n", written)) {
          begin = ends[line++];  // this line is lost; the next one tries the line feed again
          continue;
        }
        torn_ = false;
        written = 0;
      }
      whole = writeAll(bytes.substr(begin), written);
    }
    if (whole) return;
    // The lines wholly among the bytes that went out stay; the next one is cut back to where it
    // began, or lost when none of it went out.
    const std::size_t reached = begin + written;
    while (ends[line] <= reached) ++line;
    const std::size_t lineBegin = line == 0 ? 0 : ends[line - 1];
    if (reached > lineBegin) takeBack(reached - lineBegin);
    begin = ends[line++];
  }
}

bool MuxWriter::writeAll(std::string_view bytes, std::size_t& written) {
  return detail::writeAll(bytes, written,
                          [this](const char* p, std::size_t n) { return fs_->write(fd_, p, n); });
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
