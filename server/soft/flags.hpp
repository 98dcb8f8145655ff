#pragma once
// The command line: -addr and -testId, in the forms -name value, -name=value, --name and
// --name=value. Parsing stops at the first argument that is not a flag; "--" ends the flags.

#include <span>
#include <string>
#include <string_view>

#include "server/soft/platform/io.hpp"
#include "server/soft/settings.hpp"

namespace wstest::server {

// The settings `args` (without the program path) give, each flag not given at its default.
// Or, for a help request or a complaint, what goes to standard error before the process ends
// with status 2: the usage text, after the complaint's line when there is one. `program` is
// the path the usage text shows.
TextResult<Settings> parseFlags(std::string_view program, std::span<const std::string_view> args);

// The usage text for `program`.
std::string usage(std::string_view program);

}  // namespace wstest::server
