#pragma once
// Where the service listens, and the loop that accepts its connections.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/system/error_category.hpp>

#include "server/soft/http/exchange.hpp"

namespace wstest::server {

// Why a listen address cannot be used; the messages are the texts the log shows.
enum class AddressError {
  missing_port = 1,  // "missing port in address"
  missing_bracket,   // "missing ']' in address"
  too_many_colons,   // "too many colons in address"
};
const boost::system::error_category& addressCategory();
inline error_code make_error_code(AddressError e) {
  return {static_cast<int>(e), addressCategory()};
}

struct HostPort {
  std::string host;  // without brackets; empty for every interface
  std::string port;  // as written: digits or a service name
};

// Splits a listen address at its last colon. The host is what stands before it, and must
// hold no colon unless it is written in brackets ("[::1]:80"), in which case the closing
// bracket must be followed by the colon. So "host:80", ":80" and "[::1]:80" split; "80"
// lacks its port, "[::1]" and "[::1" their port or bracket, "::1:80" and "[::1]x:80" have a
// colon too many.
error_code splitHostPort(std::string_view addr, HostPort& out);

// A port written as 1 to 5 digits, at most 65535; nullopt for anything else.
std::optional<std::uint16_t> parsePort(std::string_view port);

struct Served {
  std::string failure;  // why listening or accepting failed for good, as the log shows it
  int signal = 0;       // or the stop signal that ended serving
};

// Listens on `addr` ("host:port"; an empty host means every interface, an empty addr port
// 80) and runs `root` for every request on its io threads (one per two cores, one at least,
// each with an io_context of its own), until listening or accepting fails for good or one
// of `stopSignals` arrives. Connections still open then are dropped.
Served ListenAndServe(std::string_view addr, const RequestHandler& root,
                      std::initializer_list<int> stopSignals = {});

}  // namespace wstest::server

template <>
struct boost::system::is_error_code_enum<wstest::server::AddressError> : std::true_type {};
