#pragma once
// Reading log text as the line logger writes it: "YYYY/MM/DD HH:MM:SS " + message + "\n".

#include <string>
#include <string_view>
#include <vector>

namespace wstest::testing {

// Whether `text` has `shape`, where 'd' stands for a digit and any other byte for itself.
bool fitsShape(std::string_view text, std::string_view shape);

// Whether `header` is a line header: "YYYY/MM/DD HH:MM:SS ".
bool isLogHeader(std::string_view header);

// The messages of a log text's lines, in order, with their headers checked and removed; a
// line without a valid header, or a last line without its line feed, comes back whole,
// prefixed "BAD LINE: ".
std::vector<std::string> logMessages(std::string_view log);

}  // namespace wstest::testing
