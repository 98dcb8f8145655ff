#pragma once
// Lines out of the library: the line logger of both outputs, and the whole-write helpers that
// put a line, or the library's own report line, on a standard stream at once.
//
// A log line is "YYYY/MM/DD HH:MM:SS " in local time, the message and a line feed, always added.

#include <cerrno>
#include <cstddef>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "log/detail/clock.hpp"
#include "log/detail/os.hpp"

namespace wstest::log::detail {

inline constexpr std::size_t kHeaderSize = 20;

// Writes "YYYY/MM/DD HH:MM:SS " for `t` (local time) into `out`, which has kHeaderSize bytes.
void formatHeader(TimePoint t, char* out);

// Makes log lines. It has no lock: its owner serialises the calls (the file writer under its
// startLock, the console's LinePrinter under its own lock).
class LineWriter {
 public:
  // Appends the line of `msg` dated `at` to `out`.
  void append(std::string& out, std::string_view msg, TimePoint at);

 private:
  // The last header made, reused within the same second (the local calendar is not cheap).
  std::time_t headerSecond_ = -1;
  char header_[kHeaderSize] = {};
};

// A line logger with its own lock: each line is built whole and handed to the output in one
// call, so lines from several threads never mix.
// Lock order: this lock, then whatever the output takes.
class LinePrinter {
 public:
  // `output` receives each finished line; its result is the output's business.
  using Output = std::function<void(std::string_view line)>;

  // `clock` is read under the lock for each line, so headers never go back in time
  // within one output.
  LinePrinter(Output output, Clock clock);

  void println(std::string_view msg);

 private:
  std::mutex lock_;
  Output output_;
  Clock clock_;
  LineWriter lines_;  // guarded by lock_
  std::string line_;  // reused for every line; guarded by lock_
};

// Writes all of `bytes` through `write` (a write()-like call: count or -1 with errno): one call
// unless the system takes less (a full disk, a signal), then the rest. `written` counts what
// went out, also on failure. Returns whether all of it went out.
template <typename Write>
bool writeAll(std::string_view bytes, std::size_t& written, Write&& write) {
  while (written < bytes.size()) {
    const auto n = write(bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // failed, or no progress: give up rather than spin
    written += static_cast<std::size_t>(n);
  }
  return true;
}

// `text` and a line feed in one write: the library's reports on standard output and standard
// error (a failed output, a failed rotation, an abort), each one line.
void writeLine(Stream to, std::string_view text);

}  // namespace wstest::log::detail
