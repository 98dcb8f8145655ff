#pragma once
// The command line: -addr and -testId, in the forms -name value, -name=value, --name and
// --name=value. Parsing stops at the first argument that is not a flag; "--" ends the flags.

#include <span>
#include <string>
#include <string_view>

namespace wstest::server {

struct FlagsResult {
  enum class Outcome { ok, help, error };
  Outcome outcome = Outcome::ok;
  std::string diagnostics;  // for standard error: complaint line (if any) and usage text
};

// Parses `args` (without the program path) into `addr` and `testUserId`; `program` is the
// path shown in the usage text.
FlagsResult parseFlags(std::string_view program, std::span<const std::string_view> args);

// The usage text for `program`.
std::string usage(std::string_view program);

// parseFlags over argv; on a complaint or a help request writes the diagnostics on standard
// error and ends the process with status 2.
void ParseCommandLine(int argc, char** argv);

}  // namespace wstest::server
