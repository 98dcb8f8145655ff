#pragma once
// How the file writer's reports on standard error name its file ("FileLogWriter(\"app.log\")"):
// quoted, so that no byte of the name can break the report's line or reach the terminal
// unescaped.

#include <string>
#include <string_view>

namespace wstest::log::detail {

// `s` between double quotes. Printable ASCII stands as it is, but for the quote and the
// backslash, which get a backslash before them. The control characters with a C escape are
// written as \a \b \f \n \r \t \v, other bytes below 0x80 and every byte that is not part
// of a well-formed UTF-8 sequence as \xHH. A well-formed multi-byte character stands as it is
// unless it is invisible or breaks lines (up to U+00A0, U+00AD, U+2028, U+2029, U+FEFF),
// which is written as \uHHHH.
std::string quote(std::string_view s);

}  // namespace wstest::log::detail
