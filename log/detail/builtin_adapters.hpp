#pragma once
// The adapters that the registry holds before anything else can register (builtin_adapters.cpp):
// the core names them without knowing them.

#include <memory>
#include <span>
#include <string_view>

#include "log/log.hpp"

namespace wstest::log::detail {

struct BuiltInAdapter {
  std::string_view name;
  std::unique_ptr<LoggerInterface> (*make)();
};

// "console", then "file", in the order they are registered.
std::span<const BuiltInAdapter> builtInAdapters();

}  // namespace wstest::log::detail
