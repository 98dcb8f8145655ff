#include "server/soft/test_data.hpp"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "server/soft/platform/error_text.hpp"

namespace wstest::server {

namespace {

Failure fileError(const char* op, int err) {
  return failure(std::string(op) + " " + kTestDataFile + ": " + platform::errnoText(err));
}

struct CloseFile {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

TextResult<std::string> readTestData() {
  errno = 0;
  const std::unique_ptr<std::FILE, CloseFile> file(std::fopen(kTestDataFile, "rb"));
  if (!file) {
    const int err = errno;
    // Some systems open a directory and fail its read, others refuse to open it: it is
    // reported alike everywhere, as the read of a directory.
    std::error_code ec;
    if (std::filesystem::is_directory(kTestDataFile, ec)) return fileError("read", EISDIR);
    return fileError("open", err);
  }
  std::string data;
  char chunk[64 * 1024];
  for (;;) {
    const std::size_t n = std::fread(chunk, 1, sizeof chunk, file.get());
    data.append(chunk, n);
    if (n == sizeof chunk) continue;
    if (!std::ferror(file.get())) break;  // the end of the file
    if (errno != EINTR) return fileError("read", errno);
    std::clearerr(file.get());  // a signal cut the read short: read on
  }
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
