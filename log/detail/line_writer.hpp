#pragma once
// Lines out of the library: the line logger of both outputs, and the whole-write helpers that
// put a line, or the library's own report line, on a standard stream at once.
//
// The line logger writes "YYYY/MM/DD HH:MM:SS " in local time, the message and a line feed,
// always added. The whole line is built first and handed to the output in one call, under this
// object's own lock, so lines from several threads never mix.
// Lock order: this lock, then whatever the output takes (the MuxWriter's lock).

#include <cerrno>
#include <cstddef>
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

class LineWriter {
 public:
  // `output` receives each finished line; its result is the output's business.
  using Output = std::function<void(std::string_view line)>;

  // `clock` is read under the lock for each line, so headers never go back in time
  // within one output.
  LineWriter(Output output, Clock clock);

  void println(std::string_view msg);
  // The line dated `at`, for a caller that read the clock itself and keeps its lines in order.
  void println(std::string_view msg, TimePoint at);

 private:
  void write(std::string_view msg, TimePoint now);  // lock_ held

  std::mutex lock_;
  Output output_;
  Clock clock_;
  std::string line_;  // reused for every line; guarded by lock_
  // The last header made, reused within the same second (localtime_r is not cheap).
  std::time_t headerSecond_ = -1;
  char header_[kHeaderSize] = {};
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
