#include "server/soft/test_data.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "server/soft/net/error_text.hpp"

namespace wstest::server {

namespace {

Failure fileError(const char* op, int err) {
  return failure(std::string(op) + " " + kTestDataFile + ": " + net::errnoText(err));
}

}  // namespace

TextResult<std::string> readTestData() {
  const int fd = ::open(kTestDataFile, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fileError("open", errno);
  std::string data;
  char chunk[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      data.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int err = errno;
      ::close(fd);
      return fileError("read", err);
    }
  }
  ::close(fd);
  return data;
}

const std::string_view innerXMLError =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<getsignandtokenresp version=\"1\"> \n"
    "<result>1</result> \n"
    "<errorinfo>read test data file websocket-test.xml error</errorinfo> \n"
    "<tokeninfo></tokeninfo> \n"
    "</getsignandtokenresp>";

}  // namespace wstest::server
