// placeholder until the file writer lands
#include "log/file.hpp"

namespace wstest::log {
std::unique_ptr<LoggerInterface> NewFileWriter() { return nullptr; }
}  // namespace wstest::log
