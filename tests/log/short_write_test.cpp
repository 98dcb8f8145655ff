// The file writer after a short write (a full disk, a file size limit): no piece of a lost line
// stays glued to the next one.

#include <cerrno>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "log/detail/file_writer.hpp"
#include "log/detail/quote.hpp"
#include "tests/log/file_fixtures.hpp"

namespace wstest::logtest {
namespace {

using Writer = log::FileLogWriter::Impl;
using testing::readFile;
using testing::TempDir;

std::string config(const std::filesystem::path& file) { return writerConfig(file); }

TEST(FileWriterShortWrite, ThePieceIsCutOffOrEndedBeforeTheNextLine) {
  struct Case {
    const char* name;
    int truncateFails;     // 0: the piece can be cut off
    int writeFailsFrom;    // a later write call that fails as well (0: none)
    std::string expected;  // the file after lines one to four
  };
  // Write calls: 1 line one, 2 line two (takes 7 bytes), 3 the rest of line two (fails), then
  // the later lines, each after a line feed while a torn piece is left.
  const std::string piece = kHead.substr(0, 7);
  const Case cases[] = {
      {"cut back to where the line began", 0, 0,
       kHead + "one\n" + kHead + "three\n" + kHead + "four\n"},
      {"the file cannot be cut: the piece is ended", 1, 0,
       kHead + "one\n" + piece + "\n" + kHead + "three\n" + kHead + "four\n"},
      {"nor can the piece be ended at once: the next line waits for its line feed", 1, 4,
       kHead + "one\n" + piece + "\n" + kHead + "four\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto file = dir.path() / "w.log";
    auto fs = std::make_shared<FaultyFs>();
    fs->shortWrite = 2;
    fs->shortKeep = piece.size();
    fs->writePlan = {3, 1, ENOSPC};
    if (c.truncateFails) fs->truncatePlan = {1, c.truncateFails, EPERM};
    Writer w;
    w.setClock(FakeClock(localTime(2026, 3, 5, 7, 8, 9)).fn());
    w.setFileSystem(fs);
    ASSERT_FALSE(w.Init(config(file)));
    w.WriteMsg("one", 0, log::INFO);
    w.WriteMsg("two", 0, log::INFO);
    if (c.writeFailsFrom) fs->writePlan = {c.writeFailsFrom, 1, ENOSPC};
    w.WriteMsg("three", 0, log::INFO);
    w.WriteMsg("four", 0, log::INFO);
    EXPECT_EQ(readFile(file), c.expected);
  }
}

TEST(FileWriterShortWrite, AnInterruptedWriteIsTriedAgain) {
  // Call 1 is interrupted before it writes anything, call 3 after a piece of its line (the
  // short write): each line is still written whole, once.
  TempDir dir;
  const auto file = dir.path() / "w.log";
  auto fs = std::make_shared<FaultyFs>();
  fs->writePlan = {1, 1, EINTR};
  fs->shortWrite = 3;
  fs->shortKeep = 5;
  Writer w;
  w.setClock(FakeClock(localTime(2026, 3, 5, 7, 8, 9)).fn());
  w.setFileSystem(fs);
  ASSERT_FALSE(w.Init(config(file)));
  w.WriteMsg("one", 0, log::INFO);
  w.WriteMsg("two", 0, log::INFO);
  EXPECT_EQ(readFile(file), kHead + "one\n" + kHead + "two\n");
  EXPECT_EQ(fs->writes.load(), 4);
}

// Lines lost are said on standard error: once when a run of them begins, once when lines are
// written again, never once a line; a short line that slips into what is left of a full disk
// between two lost ones does not end the run.
TEST(FileWriterShortWrite, LostLinesAreSaidOnceARunAndOnceWhenWritingResumes) {
  TempDir dir;
  const auto file = dir.path() / "w.log";
  auto fs = std::make_shared<FaultyFs>();
  Writer w;
  w.setClock(FakeClock(localTime(2026, 3, 5, 7, 8, 9)).fn());
  w.setFileSystem(fs);
  ASSERT_FALSE(w.Init(config(file)));
  const std::string name = "FileLogWriter(" + log::detail::quote(file.string()) + ")";
  const std::string full = std::generic_category().message(ENOSPC);
  const std::string tooLarge = std::generic_category().message(EFBIG);
  // Each message is one write call: a line is lost when its call fails.
  int call = 0;
  const auto write = [&](const std::string& msg) {
    ++call;
    w.WriteMsg(msg, 0, log::INFO);
  };
  const std::string line(100, 'x');  // 121 bytes a line
  testing::StreamCapture err(testing::StdStream::err, dir.path() / "stderr");
  write("one");
  fs->writePlan = {call + 1, 3, ENOSPC};
  for (int i = 0; i < 3; ++i) write("lost");
  write("short");  // slips in
  fs->writePlan = {call + 1, 1, ENOSPC};
  write("lost too: still the same run");
  const std::string before = readFile(dir.path() / "stderr");
  // Lines again, until a block of them (4096 bytes) is in: 34 lines.
  for (int i = 0; i < 33; ++i) write(line);
  const std::string afterBlockButOne = readFile(dir.path() / "stderr");
  write(line);
  fs->writePlan = {call + 1, 2, EFBIG};
  write("lost in a run of its own");
  write("and its second");
  const std::string said = err.finish();
  EXPECT_EQ(before, name + ": cannot write a line: " + full + "; lines lost so far: 1\n");
  EXPECT_EQ(afterBlockButOne, before);
  EXPECT_EQ(said, before + name + ": lines are written again; lines lost so far: 4\n" + name +
                      ": cannot write a line: " + tooLarge + "; lines lost so far: 5\n");
  const std::string text = readFile(file);
  EXPECT_EQ(text.find("lost"), std::string::npos);
  EXPECT_NE(text.find(kHead + "short\n"), std::string::npos);
}

TEST(FileWriterShortWrite, AFileSizeLimitLeavesOnlyWholeLines) {
  // The real system call under a file size limit: the write that crosses it takes what fits,
  // the next one fails.
  if (const char* why = testing::FileSizeLimit::unsupported()) GTEST_SKIP() << why;
  testing::FileSizeLimit limit;
  TempDir dir;
  const auto file = dir.path() / "w.log";
  Writer w;
  w.setClock(FakeClock(localTime(2026, 3, 5, 7, 8, 9)).fn());
  ASSERT_FALSE(w.Init(config(file)));
  w.WriteMsg("before the limit", 0, log::INFO);
  const std::size_t size = readFile(file).size();
  ASSERT_FALSE(limit.set(size + 10));  // room for half a header
  w.WriteMsg("lost: it crosses the limit", 0, log::INFO);
  w.WriteMsg("lost as well", 0, log::INFO);
  ASSERT_FALSE(limit.lift());
  w.WriteMsg("after the limit", 0, log::INFO);
  EXPECT_EQ(readFile(file), kHead + "before the limit\n" + kHead + "after the limit\n");
}

}  // namespace
}  // namespace wstest::logtest
