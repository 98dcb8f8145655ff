#pragma once
// The "console" output: log lines on standard output.

#include <cstdint>
#include <memory>
#include <string_view>

#include "log.hpp"

// A macro TRACE is set aside here as in log.hpp.
#pragma push_macro("TRACE")
#undef TRACE

namespace wstest::log {

namespace detail {
class LinePrinter;
}  // namespace detail

// The console output's settings: the field, and the default, of its JSON configuration key.
struct ConsoleWriterOptions {
  std::int32_t level = TRACE;  // write messages of this level and above
};

// Writes each message as one log line to standard output, in a single write.
class WSTEST_LOG_API ConsoleWriter final : public LoggerInterface {
 public:
  ConsoleWriter();
  ~ConsoleWriter() override;
  ConsoleWriter(const ConsoleWriter&) = delete;
  ConsoleWriter& operator=(const ConsoleWriter&) = delete;

  // Nothing in the settings can fail.
  void Init(const ConsoleWriterOptions& options);
  // The same from a JSON object with the key "level", in any letter case; other keys are
  // ignored. Fails on text that does not decode.
  Err Init(std::string_view config) override;
  // Writes a message of at least the configured level; a line that cannot be written is lost.
  // Always succeeds.
  Err WriteMsg(std::string_view msg, std::int32_t skip, std::int32_t level) override;
  void Flush() override {}    // nothing is buffered: each line went out in its own write
  void Destroy() override {}  // standard output stays open

 private:
  std::unique_ptr<detail::LinePrinter> lg;
  std::int32_t Level = TRACE;
};

// The factory registered under "console": a ConsoleWriter with the defaults.
WSTEST_LOG_API std::unique_ptr<LoggerInterface> NewConsole();

// NewLogger (log.hpp) for the "console" output with `options`.
WSTEST_LOG_API void NewLogger(std::int64_t bufLen, const ConsoleWriterOptions& options);

}  // namespace wstest::log

#pragma pop_macro("TRACE")
