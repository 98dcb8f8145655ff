#pragma once
// Reading a file that whoever shares the machine can put in the service's way: another kind of
// file under the expected name, a link to a device, a file of any size. posix/files.cpp and
// windows/files.cpp.

#include <cstddef>
#include <string>

#include "server/soft/platform/io.hpp"

namespace wstest::server::platform {

// The whole of the regular file at `path` (a link to one is followed), when it holds at most
// `limit` bytes: no more than `limit` and a byte are ever read, whatever the file says of its
// size. It never waits for anything but the disk: a FIFO, a device or a socket under the
// name is refused once opened, without a read, and the open itself does not wait for a FIFO's
// writer. Or why not, as the log words it: "open PATH: no such file or directory",
// "read PATH: is a directory", "read PATH: not a regular file", "read PATH: file too large" (also
// when it grew past `limit` while it was read), "read PATH: cannot allocate memory".
TextResult<std::string> readRegularFile(const std::string& path, std::size_t limit);

}  // namespace wstest::server::platform
