/*
 * Builds, on first use, the one category object behind this layer's error codes, and words their
 * messages.
 */
#include "server/soft/http/error.hpp"

#include <string>

#include "server/soft/net/error_category.hpp"

namespace wstest::server::http {

const boost::system::error_category& category() {
  static const net::NamedCategory kInstance("http", [](int value) -> std::string {
    switch (static_cast<Error>(value)) {
      case Error::already_replied: return "http: reply already sent";
      case Error::connection_taken: return "http: connection already taken over";
    }
    // A value outside the enum ends here: 3 gives "http: unknown error 3".
    return "http: unknown error " + std::to_string(value);
  });
  return kInstance;
}

}  // namespace wstest::server::http
