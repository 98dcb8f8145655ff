#pragma once
// The echo route's reply: the test-data file as it is at the moment of the request, or a
// fixed XML error document when it cannot be read.

#include <string>
#include <string_view>

#include "server/soft/platform/io.hpp"

namespace wstest::server {

inline constexpr const char* kTestDataFile = "./websocket-test.xml";

// The whole test-data file, read relative to the working directory; no size limit of its own.
// Or the failure as the log shows it ("open ./websocket-test.xml: no such file or directory").
TextResult<std::string> readTestData();

// The reply when the test-data file cannot be read: a well-formed XML document.
extern const std::string_view innerXMLError;

}  // namespace wstest::server
