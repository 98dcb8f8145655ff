#pragma once
// The MuxWriter: the holder of the file writer's open log file, through which every line is
// written and whose file a rotation replaces.
//
// It has no lock of its own: the file writer makes every call under its startLock, which
// already covers each line from its check to its write, and the whole of a rotation.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "log/detail/fs.hpp"

namespace wstest::log::detail {

class MuxWriter {
 public:
  MuxWriter() = default;
  ~MuxWriter();
  MuxWriter(const MuxWriter&) = delete;
  MuxWriter& operator=(const MuxWriter&) = delete;

  // Writes whole lines: `bytes` holds them one after the other, the n-th ending at `ends[n]`
  // (ascending; the last is bytes.size()). All of them go in one write unless the system takes
  // less. With no file held, or after Close, nothing is written. When the system takes only
  // part of them (a full disk, a file size limit), the lines that reached the file whole stay,
  // the piece of the next one is cut off the file again, and each line after it is tried
  // again, as it would be on its own; where the file cannot be cut, the piece is ended with a
  // line feed before the next line, so that line never continues it. A line that cannot be
  // written is lost, and standard error says so once for each run of lost lines, at its first
  // (the file, the reason, the lines lost so far), and once more when the run has ended: when
  // lines of kSteadyBytes in all have been written whole since the last one lost. A disk that
  // has filled up may still take a short line into the last of its blocks, between two lost
  // ones; that does not end the run.
  //
  // The usual case, the lines all taken at once with no torn line before them, is here inline:
  // on return from a system call the CPU mispredicts every return it has not seen the call of,
  // so the write is made from as few calls deep as can be.
  void Write(std::string_view bytes, std::span<const std::size_t> ends) {
    if (fd_ == kNoFile || ends.empty()) return;
    if (torn_) return writeLines(bytes, ends, kNotTried);
    const std::int64_t n = fs_->write(fd_, bytes.data(), bytes.size());
    if (n != static_cast<std::int64_t>(bytes.size())) return writeLines(bytes, ends, n);
    if (losing_) [[unlikely]] {
      wroteWhole(bytes.size());
    }
  }
  // The file-system calls to write through; before the writer is enlisted.
  void setFileSystem(std::shared_ptr<FileSystem> fs) { fs_ = std::move(fs); }
  // How the reports of lost lines name the output ("FileLogWriter(\"app.log\")"); before the
  // writer is enlisted.
  void setReportName(std::string name) { reportName_ = std::move(name); }

  // What a run of lost lines needs written whole after it to end: a block of the file system.
  static constexpr std::size_t kSteadyBytes = 4096;

  // Hold `fd` from now on, closing the file held before.
  void SetFd(File fd);
  // Closes the held file; later writes fail. Harmless when nothing is open. The file is
  // forgotten, never closed twice: its number may be reused.
  void Close();
  // Commits the held file to storage.
  void sync();

 private:
  static constexpr std::int64_t kNotTried = -2;
  // Write beyond its usual case: `first` is what a first write of all of `bytes` returned
  // (errno untouched since), or kNotTried.
  void writeLines(std::string_view bytes, std::span<const std::size_t> ends, std::int64_t first);
  // Writes all of `bytes`, counting in `written` what reached the file; whether all did.
  bool writeAll(std::string_view bytes, std::size_t& written);
  // Cuts the last `written` bytes off the file, or marks the line torn when it cannot.
  void takeBack(std::size_t written);
  // A line was lost for the system's error `err` (0: the system took nothing and said nothing).
  void lost(int err);
  // Lines of `bytes` in all were written whole while lines are being lost.
  void wroteWhole(std::size_t bytes);

  File fd_ = kNoFile;
  bool torn_ = false;    // the file ends in part of a line that could not be cut off
  bool losing_ = false;  // within a run of lost lines, reported at its first
  std::shared_ptr<FileSystem> fs_ = systemFileSystem();
  int writeError_ = 0;      // of the last write that failed
  std::size_t steady_ = 0;  // bytes written whole since the last line lost, while losing_
  std::uint64_t lost_ = 0;  // lines lost since the output began
  std::string reportName_;
};

}  // namespace wstest::log::detail
