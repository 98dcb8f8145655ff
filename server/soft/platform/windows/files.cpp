#include "server/soft/platform/files.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include "server/soft/platform/error_text.hpp"
#include "server/soft/platform/read_bounded.hpp"

namespace wstest::server::platform {

namespace {

struct OpenFile {
  int fd;
  ~OpenFile() { ::_close(fd); }
};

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

  BoundedRead read =
      readBounded(static_cast<std::size_t>(st.st_size), limit, [fd](char* to, std::size_t room) {
        return ::_read(fd, to, static_cast<unsigned>(std::min<std::size_t>(room, INT_MAX)));
      });
  if (read.error != 0) return fail("read", errnoText(read.error));
  return std::move(read.data);
}

}  // namespace wstest::server::platform
