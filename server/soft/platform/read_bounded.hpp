#pragma once
// The part of reading a regular file that is the same on every system (files.hpp): the file's
// bytes into room for what it said it holds, never more than the limit allows.

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <new>
#include <string>

namespace wstest::server::platform {

// What readBounded gives: the bytes, or the errno value of why not (EFBIG for more than the
// limit, ENOMEM when the room cannot be had, else the failed read's own).
struct BoundedRead {
  std::string data;
  int error = 0;
};

// Calls `read(buffer, room)`, which gives the count read, 0 at the end or -1 with errno set,
// until the end: into room for `expected` bytes and one more, which a file grown since it said
// its size fills (the files of /proc say 0), then growing by doubling from 64 KiB up to `limit` + 1
// bytes. So no more than `limit` and a byte are ever read, and a file that holds more is refused.
template <typename Read>
BoundedRead readBounded(std::size_t expected, std::size_t limit, Read read) {
  constexpr std::size_t kFirstRoom = 64 * 1024;
  BoundedRead out;
  std::size_t have = 0;
  try {
    out.data.resize(expected + 1);
    for (;;) {
      if (have == out.data.size()) {
        if (have > limit) return {{}, EFBIG};
        out.data.resize(std::min(std::max(2 * have, kFirstRoom), limit + 1));
      }
      const auto n = read(out.data.data() + have, out.data.size() - have);
      if (n < 0) return {{}, errno};
      if (n == 0) break;
      have += static_cast<std::size_t>(n);
    }
  } catch (const std::bad_alloc&) {
    return {{}, ENOMEM};
  }
  out.data.resize(have);
  return out;
}

}  // namespace wstest::server::platform
