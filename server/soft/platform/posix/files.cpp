#include "server/soft/platform/files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "server/soft/platform/error_text.hpp"

namespace wstest::server::platform {

namespace {

struct OpenFile {
  int fd;
  ~OpenFile() { ::close(fd); }
};

// The read grows its room by doubling from here when the file holds more than it said (the
// files of /proc say 0), up to the limit.
constexpr std::size_t kFirstRoom = 64 * 1024;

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

  // Room for what the file said it holds and a byte more, which a file grown since then fills.
  std::string data;
  std::size_t have = 0;
  try {
    data.resize(static_cast<std::size_t>(st.st_size) + 1);
    for (;;) {
      if (have == data.size()) {
        if (have > limit) return fail("read", errnoText(EFBIG));
        data.resize(std::min(std::max(2 * have, kFirstRoom), limit + 1));
      }
      const ssize_t n = ::read(fd, data.data() + have, data.size() - have);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail("read", errnoText(errno));
      if (n == 0) break;
      have += static_cast<std::size_t>(n);
    }
  } catch (const std::bad_alloc&) {
    return fail("read", errnoText(ENOMEM));
  }
  data.resize(have);
  return data;
}

}  // namespace wstest::server::platform
