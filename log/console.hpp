#pragma once
// The "console" adapter: log lines on standard output.

#include <memory>

#include "log.hpp"

namespace wstest::log {

std::unique_ptr<LoggerInterface> NewConsole();

}  // namespace wstest::log
