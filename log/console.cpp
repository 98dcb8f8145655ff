// placeholder until the console writer lands
#include "log/console.hpp"

namespace wstest::log {
std::unique_ptr<LoggerInterface> NewConsole() { return nullptr; }
}  // namespace wstest::log
