#pragma once
// The system's error texts as the service's log shows them: in lower case, like the rest of
// each line.

#include <boost/system/error_code.hpp>
#include <string>

namespace wstest::server::net {

// The system's text for `err`, starting in lower case ("no such file or directory").
std::string errnoText(int err);
// The same for a system error code; other codes keep their own text.
std::string errnoText(const boost::system::error_code& ec);

}  // namespace wstest::server::net
