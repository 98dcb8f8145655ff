#include "server/soft/platform/error_text.hpp"

#include <cctype>
#include <cstring>

namespace wstest::server::platform {

// The C library's own texts, with the first letter in lower case.
std::string errnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// A system error code is an errno value here.
std::string errnoText(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return ec.message();
  return errnoText(ec.value());
}

}  // namespace wstest::server::platform
