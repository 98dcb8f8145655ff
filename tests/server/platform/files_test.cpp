// Reading a file that may be anything under its name: what is read, what is refused and why,
// and that the read is bounded whatever the file says of its size.

#include "server/soft/platform/files.hpp"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace wstest::server::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::writeFile;

TEST(ReadRegularFile, WhatIsReadAndWhatIsRefused) {
  // Small enough that `/proc/self/status` is sure to exceed it, while the few characters of
  // `oom_score_adj` still fit.
  constexpr std::size_t kLimit = 16;
  struct Case {
    const char* name;
    // Puts the thing under test at `file`, inside a fresh directory; the "missing" case leaves the
    // name unused.
    std::function<void(const fs::path& file)> make;
    std::optional<std::string> content;  // none: refused
    // `FILE` stands for the path, which is known only once the case's temporary directory exists.
    std::string failure;                 // then, after the path
  };
  const auto withContent = [](std::string text) {
    // `text` is captured by copy because the returned function runs long after `withContent` has
    // ended.
    return [text](const fs::path& file) { writeFile(file, text); };
  };
  // An expected content of "" is a successful read of nothing, unlike `nullopt`, which is a
  // refusal. The string with a NUL is built with its length of 4, as it would otherwise end after
  // the "a". The limit is inclusive: 16 bytes are read, 17 refused.
  const Case cases[] = {
      {"empty", withContent(""), "", ""},
      {"bytes of every kind", withContent(std::string("a\0\xff\n", 4)), std::string("a\0\xff\n", 4),
       ""},
      {"exactly the limit", withContent(std::string(kLimit, 'x')), std::string(kLimit, 'x'), ""},
      {"a byte over the limit", withContent(std::string(kLimit + 1, 'x')), std::nullopt,
       ": read FILE: file too large"},
      {"a link to a regular file",
       [](const fs::path& file) {
         // The link's target is relative, so it resolves against the directory holding the link,
         // where this file is written.
         writeFile(file.parent_path() / "target", "linked");
         fs::create_symlink("target", file);
       },
       "linked", ""},
      {"missing", [](const fs::path&) {}, std::nullopt, ": open FILE: no such file or directory"},
      {"a link to nothing", [](const fs::path& file) { fs::create_symlink("nowhere", file); },
       std::nullopt, ": open FILE: no such file or directory"},
      {"a directory", [](const fs::path& file) { fs::create_directory(file); }, std::nullopt,
       ": read FILE: is a directory"},
      {"a FIFO without a writer",
       [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, std::nullopt,
       ": read FILE: not a regular file"},
      {"a link to a character device",
       [](const fs::path& file) { fs::create_symlink("/dev/zero", file); }, std::nullopt,
       ": read FILE: not a regular file"},
      {"a socket",
       [](const fs::path& file) {
         // Binding creates the socket's name in the file system, and closing the descriptor does
         // not remove it. Opening such a name fails in itself, so the expected error says "open"
         // and not "read".
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un a{};
         a.sun_family = AF_UNIX;
         // Copying one byte less than the array holds leaves the last byte zero from `a{}`, so the
         // path stays terminated.
         std::strncpy(a.sun_path, file.c_str(), sizeof a.sun_path - 1);
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
         ::close(fd);
       },
       std::nullopt, ": open FILE: no such device or address"},
      // A file of /proc says it holds nothing: what it does hold is read, up to the limit.
      {"a file that says it is empty",
       [](const fs::path& file) { fs::create_symlink("/proc/self/oom_score_adj", file); },
       testing::readFile("/proc/self/oom_score_adj"), ""},
      {"a file that says it is empty and holds more than the limit",
       [](const fs::path& file) { fs::create_symlink("/proc/self/status", file); }, std::nullopt,
       ": read FILE: file too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = dir.path() / "f";
    c.make(file);
    // Taken after `make`, so that only the read is timed. A FIFO without a writer could hold up a
    // plain open, and `/dev/zero` has no end to reach.
    const auto started = std::chrono::steady_clock::now();
    const TextResult<std::string> got = readRegularFile(file.string(), kLimit);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10))
        << "the read waited";
    if (c.content) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, *c.content);
    } else {
      ASSERT_FALSE(got);
      std::string expected = c.failure;
      // Each refusal must contain `FILE`: without it `find` gives `npos` and `replace` throws. The
      // 4 is the length of that word.
      expected.replace(expected.find("FILE"), 4, file.string());
      EXPECT_EQ(": " + got.error().text(), expected);
    }
  }
}

}  // namespace
}  // namespace wstest::server::platform
