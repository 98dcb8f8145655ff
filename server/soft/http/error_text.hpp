#pragma once
// Error texts of the service, worded the way its log has always shown them.

#include <boost/system/error_code.hpp>
#include <string>

namespace wstest::server {

// The system's text for `err`, starting in lower case ("no such file or directory").
std::string errnoText(int err);
// The same for a system error code; other codes keep their own text.
std::string errnoText(const boost::system::error_code& ec);

}  // namespace wstest::server
