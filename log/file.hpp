#pragma once
// The "file" adapter: log lines appended to one file, rotated by lines, size and day.

#include <memory>

#include "log/log.hpp"

namespace wstest::log {

std::unique_ptr<LoggerInterface> NewFileWriter();

}  // namespace wstest::log
