/*
 * Checks the fixed-width time header of each log line against a digit pattern and strips it,
 * keeping malformed lines visible in the result so that a test's comparison shows them.
 */
#include "tests/support/log_lines.hpp"

namespace wstest::testing {

bool fitsShape(std::string_view text, std::string_view shape) {
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool ok = shape[i] == 'd' ? (text[i] >= '0' && text[i] <= '9') : text[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

bool isLogHeader(std::string_view header) { return fitsShape(header, "dddd/dd/dd dd:dd:dd "); }

std::vector<std::string> logMessages(std::string_view log) {
  std::vector<std::string> out;
  while (!log.empty()) {
    const std::size_t eol = log.find('\n');
    const std::string_view line = log.substr(0, eol);
    // The header takes 20 bytes: 10 of date, a space, 8 of time, a space. A line of exactly 20
    // bytes yields an empty message.
    if (eol == std::string_view::npos || line.size() < 20 || !isLogHeader(line.substr(0, 20))) {
      out.push_back("BAD LINE: " + std::string(line));
    } else {
      out.emplace_back(line.substr(20));
    }
    if (eol == std::string_view::npos) break;
    log.remove_prefix(eol + 1);
  }
  return out;
}

}  // namespace wstest::testing
