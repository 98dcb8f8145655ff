#pragma once
// The echo route's reply: the test-data file as it is at the moment of the request, or a
// fixed XML error document when it cannot be read.

#include <cstddef>
#include <string>
#include <string_view>

#include "server/soft/platform/io.hpp"
#include "server/soft/websocket/frame.hpp"

namespace wstest::server {

inline constexpr const char* kTestDataFile = "./websocket-test.xml";

// The most test data that is read: as much as a client may send in one message.
inline constexpr std::size_t kTestDataLimit = websocket::kMaxMessageSize;

// The whole test-data file, read relative to the working directory, when it is a regular file
// (or a link to one) of at most kTestDataLimit bytes. Reading it never waits for anything but
// the disk, whatever the name leads to. Or the failure as the log shows it
// ("open ./websocket-test.xml: no such file or directory", "read ./websocket-test.xml: not a
// regular file", "read ./websocket-test.xml: file too large").
TextResult<std::string> readTestData();

// The reply when the test-data file cannot be read: a well-formed XML document.
extern const std::string_view innerXMLError;

}  // namespace wstest::server
