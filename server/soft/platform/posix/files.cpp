#include "server/soft/platform/files.hpp"

#include <cerrno>
#include <cstdint>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "server/soft/platform/error_text.hpp"
#include "server/soft/platform/read_bounded.hpp"

namespace wstest::server::platform {

namespace {

struct OpenFile {
  int fd;
  ~OpenFile() { ::close(fd); }
};

}  // namespace

TextResult<std::string> readRegularFile(const std::string& path, std::size_t limit) {
  const auto fail = [&path](std::string_view step, const std::string& why) {
    return failure(std::string(step) + " " + path + ": " + why);
  };
  // O_NONBLOCK: the open of a FIFO returns at once instead of waiting for a writer (on a regular
  // file the flag changes nothing). O_NOCTTY: a terminal under the name never becomes the
  // process's own.
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail("open", errnoText(errno));
  const OpenFile file{fd};

  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail("read", errnoText(errno));
  if (S_ISDIR(st.st_mode)) return fail("read", errnoText(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail("read", "not a regular file");
  if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > limit) {
    return fail("read", errnoText(EFBIG));
  }

  BoundedRead read =
      readBounded(static_cast<std::size_t>(st.st_size), limit, [fd](char* to, std::size_t room) {
        ssize_t n = 0;
        do {
          n = ::read(fd, to, room);
        } while (n < 0 && errno == EINTR);
        return n;
      });
  if (read.error != 0) return fail("read", errnoText(read.error));
  return std::move(read.data);
}

}  // namespace wstest::server::platform
