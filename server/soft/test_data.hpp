#pragma once
// The echo route's reply: the test-data file as it is at the moment of the request, or a
// fixed XML error document when it cannot be read.

#include <string>
#include <string_view>

namespace wstest::server {

inline constexpr const char* kTestDataFile = "./websocket-test.xml";

// Reads the whole test-data file, relative to the working directory; no size limit of its
// own. Returns the failure as the log shows it ("open ./websocket-test.xml: no such file or
// directory"), or an empty text when `data` holds the file.
std::string readTestData(std::string& data);

// The reply when the test-data file cannot be read: a well-formed XML document.
extern const std::string_view innerXMLError;

}  // namespace wstest::server
