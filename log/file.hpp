#pragma once
// The "file" output: log lines appended to one file, rotated by lines, size and day, with the
// old rotated files removed in the background.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "log.hpp"

// A macro TRACE is set aside here as in log.hpp.
#pragma push_macro("TRACE")
#undef TRACE

namespace wstest::log {

// The file output's settings: the fields, and the defaults, of its JSON configuration keys
// ("filename", "maxlines", ...).
struct FileWriterOptions {
  std::string filename;             // the log file; required. Its directory must exist.
  std::int32_t maxlines = 1000000;  // rotate at this many lines; 0 or less: no line limit
  std::int32_t maxsize = 1 << 28;   // rotate at this many bytes (256 MiB); 0 or less: no limit
  bool daily = true;                // rotate at the first line of another day of the month
  std::int64_t maxdays = 7;         // after a rotation, remove rotated files older than this
                                    // many days
  bool rotate = true;               // false: never rotate, whatever the limits say
  std::int32_t level = TRACE;       // write messages of this level and above
};

// Appends each message as one log line to its file. A rotation renames the file to
// "<filename>.YYYY-MM-DD.NNN" (the date of the rotation, the first free number from 001) and
// opens a fresh one; a failed rotation is reported on standard error and tried again at the
// next message, and no line is lost meanwhile. A line the file cannot take (a full disk) is lost
// whole, and standard error says so once for each run of lost lines, and once when lines are
// written again. After each rotation the writer's own thread
// removes the rotated files older than maxdays, one walk of the directory at a time; Destroy
// (and the destructor) ends that walk and waits for it.
//
// Configure it once (Init), then the logger core calls writeBatch from one thread at a time
// (several threads, and WriteMsg, are safe too: each line goes whole into the file it was
// counted for), then Flush and Destroy. Flush may run beside them.
class WSTEST_LOG_API FileLogWriter final : public LoggerInterface {
 public:
  FileLogWriter();
  ~FileLogWriter() override;
  FileLogWriter(const FileLogWriter&) = delete;
  FileLogWriter& operator=(const FileLogWriter&) = delete;

  // Opens (or creates, with permissions 0660 less the umask) the file for appending and counts
  // its lines and bytes. Fails on an empty filename or a file that cannot be opened.
  Err Init(const FileWriterOptions& options);
  // The same from a JSON object with the keys of FileWriterOptions, in any letter case; absent
  // keys keep their defaults. Fails on text that does not decode, too.
  Err Init(std::string_view config) override;
  // Writes a message of at least the configured level, as a batch of one; a line that cannot
  // be written is lost, and standard error says so once for each run of such lines. Always
  // succeeds.
  Err WriteMsg(std::string_view msg, std::int32_t skip, std::int32_t level) override;
  // The messages as WriteMsg would write them one by one, the consecutive lines in one write.
  // Never fails: `failed` is left alone.
  void writeBatch(std::span<const Message> batch, std::vector<Failure>& failed) override;
  // Commits the file to storage.
  void Flush() override;
  // Closes the file, ends the clean-up under way and waits for it; later messages are dropped.
  void Destroy() override;

  // The log file, as configured.
  const std::string& filename() const;
  // The settings in effect: the defaults until Init.
  FileWriterOptions options() const;

  // The writer itself, in a header that is not installed.
  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The factory registered under "file": a FileLogWriter with the defaults.
WSTEST_LOG_API std::unique_ptr<LoggerInterface> NewFileWriter();

// NewLogger (log.hpp) for the "file" output configured by `options`: calls Fatal when the file
// cannot be opened.
WSTEST_LOG_API void NewLogger(std::int64_t bufLen, const FileWriterOptions& options);

}  // namespace wstest::log

#pragma pop_macro("TRACE")
