#include "log/console.hpp"

#include <unistd.h>

#include "log/detail/json_config.hpp"
#include "log/detail/line_writer.hpp"

namespace wstest::log {

namespace {

class ConsoleWriter final : public LoggerInterface {
 public:
  ConsoleWriter()
      : lg([](std::string_view line) { detail::writeAll(STDOUT_FILENO, line); },
           detail::systemNow) {}

  void Destroy() override {}  // standard output stays open
  void Flush() override {}    // nothing is buffered: each line went out in its own write

  Err Init(std::string_view config) override {
    const detail::ConfigField fields[] = {{"level", &Level}};
    return detail::decodeConfig(config, fields);
  }

  Err WriteMsg(std::string_view msg, std::int32_t /*skip*/, std::int32_t level) override {
    if (level >= Level) lg.Println(msg);  // a line that cannot be written is lost unreported
    return {};
  }

 private:
  detail::LineWriter lg;
  std::int32_t Level = TRACE;
};

}  // namespace

std::unique_ptr<LoggerInterface> NewConsole() { return std::make_unique<ConsoleWriter>(); }

}  // namespace wstest::log
