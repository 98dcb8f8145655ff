// The built-in adapters, the one place that knows both the core's registry and the outputs.

#include "log/detail/builtin_adapters.hpp"

#include "log/console.hpp"
#include "log/file.hpp"

namespace wstest::log::detail {

std::span<const BuiltInAdapter> builtInAdapters() {
  static constexpr BuiltInAdapter kAdapters[] = {{"console", NewConsole}, {"file", NewFileWriter}};
  return kAdapters;
}

}  // namespace wstest::log::detail
