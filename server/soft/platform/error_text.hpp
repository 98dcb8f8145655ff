#pragma once
// The system's error texts as the service's log shows them: in lower case, like the rest of
// each line, and worded alike on every platform ("address already in use").

#include <string>

#include <boost/system/error_code.hpp>

namespace wstest::server::platform {

// The text for the C library's error number `err` ("no such file or directory").
std::string errnoText(int err);
// The same for a system error code (a socket's, a file's); other codes keep their own text.
std::string errnoText(const boost::system::error_code& ec);

}  // namespace wstest::server::platform
