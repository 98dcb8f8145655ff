#include "server/soft/platform/files.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <new>
#include <string_view>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include "server/soft/platform/error_text.hpp"

namespace wstest::server::platform {

namespace {

struct OpenFile {
  int fd;
  ~OpenFile() { ::_close(fd); }
};

// The read grows its room by doubling from here when the file holds more than it said, up to
// the limit.
constexpr std::size_t kFirstRoom = 64 * 1024;

}  // namespace

// The C runtime's calls: they open for reading with every kind of sharing, so that the file
// can be rewritten or replaced while the service reads it, and word their errors as errno
// values.
TextResult<std::string> readRegularFile(const std::string& path, std::size_t limit) {
  const auto fail = [&path](std::string_view step, const std::string& why) {
    return failure(std::string(step) + " " + path + ": " + why);
  };
  const int fd = ::_open(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) {
    const int err = errno;
    // Windows refuses to open a directory at all ("permission denied"): it is reported as on
    // POSIX, as the read of a directory.
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) return fail("read", errnoText(EISDIR));
    return fail("open", errnoText(err));
  }
  const OpenFile file{fd};

  struct _stat64 st {};
  if (::_fstat64(fd, &st) != 0) return fail("read", errnoText(errno));
  if ((st.st_mode & _S_IFMT) == _S_IFDIR) return fail("read", errnoText(EISDIR));
  if ((st.st_mode & _S_IFMT) != _S_IFREG) return fail("read", "not a regular file");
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
      const auto room = static_cast<unsigned>(std::min<std::size_t>(data.size() - have, INT_MAX));
      const int n = ::_read(fd, data.data() + have, room);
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
