// The MuxWriter: whole lines into the held log file, and taking back what a short write left.

#include "log/detail/mux_writer.hpp"

#include <unistd.h>

#include "log/detail/line_writer.hpp"

namespace wstest::log::detail {

MuxWriter::~MuxWriter() { Close(); }

void MuxWriter::Write(std::string_view bytes) {
  std::lock_guard lk(lock_);
  if (fd_ < 0) return;
  std::size_t written = 0;
  if (torn_) {
    if (!writeAll("\n", written)) return;
    torn_ = false;
  }
  written = 0;
  if (!writeAll(bytes, written) && written > 0) takeBack(written);
}

bool MuxWriter::writeAll(std::string_view bytes, std::size_t& written) {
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

void MuxWriter::sync() {
  if (fd_ >= 0) ::fsync(fd_);
}

}  // namespace wstest::log::detail
