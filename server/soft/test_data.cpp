/*
 * Reads the test data from disk anew on each call, caching nothing, and defines the fixed error
 * reply.
 */
#include "server/soft/test_data.hpp"

#include "server/soft/platform/files.hpp"

namespace wstest::server {

TextResult<std::string> readTestData() {
  return platform::readRegularFile(kTestDataFile, kTestDataLimit);
}

// Linkable from other files only because the included header declares it extern: a namespace-scope
// const is otherwise local.
const std::string_view innerXMLError =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<getsignandtokenresp version=\"1\"> \n"
    "<result>1</result> \n"
    "<errorinfo>read test data file websocket-test.xml error</errorinfo> \n"
    "<tokeninfo></tokeninfo> \n"
    "</getsignandtokenresp>";

}  // namespace wstest::server
