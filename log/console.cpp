// The console output: its configuration, its lines on standard output, its factory and its
// NewLogger.

#include "log/console.hpp"

#include "log/detail/json_config.hpp"
#include "log/detail/line_writer.hpp"
#include "log/detail/logger_access.hpp"

namespace wstest::log {

ConsoleWriter::ConsoleWriter()
    : lg(std::make_unique<detail::LinePrinter>(
          [](std::string_view line) { detail::writeStream(detail::Stream::out, line); },
          detail::systemNow)) {}

ConsoleWriter::~ConsoleWriter() = default;

void ConsoleWriter::Init(const ConsoleWriterOptions& options) { Level = options.level; }

Err ConsoleWriter::Init(std::string_view config) {
  ConsoleWriterOptions o{Level};
  const detail::ConfigField fields[] = {{"level", &o.level}};
  if (Err e = detail::decodeConfig(config, fields)) return e;
  Init(o);
  return {};
}

Err ConsoleWriter::WriteMsg(std::string_view msg, std::int32_t /*skip*/, std::int32_t level) {
  if (level >= Level) lg->println(msg);  // a line that cannot be written is lost unreported
  return {};
}

std::unique_ptr<LoggerInterface> NewConsole() { return std::make_unique<ConsoleWriter>(); }

void NewLogger(std::int64_t bufLen, const ConsoleWriterOptions& options) {
  detail::listAndConfigure(bufLen, "console", [&](Logger& l) {
    auto out = std::make_unique<ConsoleWriter>();
    out->Init(options);
    detail::LoggerAccess::keep(l, "console", std::move(out));
    return Err();
  });
}

}  // namespace wstest::log
