#include "server/soft/test_data.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "server/soft/http/error_text.hpp"

namespace wstest::server {

namespace {

std::string fileError(const char* op, int err) {
  return std::string(op) + " " + kTestDataFile + ": " + errnoText(err);
}

}  // namespace

std::string readTestData(std::string& data) {
  const int fd = ::open(kTestDataFile, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fileError("open", errno);
  data.clear();
  char chunk[64 * 1024];
  std::string err;
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      data.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      err = fileError("read", errno);
      break;
    }
  }
  ::close(fd);
  return err;
}

const std::string_view innerXMLError =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<getsignandtokenresp version=\"1\"> \n"
    "<result>1</result> \n"
    "<errorinfo>read test data file websocket-test.xml error</errorinfo> \n"
    "<tokeninfo></tokeninfo> \n"
    "</getsignandtokenresp>";

}  // namespace wstest::server
