// Faults of the log's file system while the service serves, through the executable: a full
// disk, a file size limit, a rename refused, the log directory removed. In each the service
// keeps answering, never crashes (the fixture checks its end and its standard error), reports
// what the library reports, and every line in the files is whole.
//
// These need root (as CI runs them): a tmpfs mount for the full disk, the immutable attribute
// for the refused rename. Where the machine refuses either, the test is skipped with the
// reason; under CI (CI set) it fails instead, so that a run that lost root cannot look green.

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/server/traffic.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_lines.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace wstest::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kFaultsXml = "<?xml version=\"1.0\"?><data>faults</data>";

ServerProcess::Options smallLog(std::function<void(const fs::path&)> more = {}) {
  ServerProcess::Options o;
  o.executable = testing::service().testServer;
  o.logMaxLines = 300;
  o.prepare = [more](const fs::path& dir) {
    writeFile(dir / "websocket-test.xml", kFaultsXml);
    if (more) more(dir);
  };
  return o;
}

// `count` requests over every route from one client; the number not answered correctly.
std::size_t requests(Traffic& traffic, int client, std::size_t count) {
  std::size_t failed = 0;
  for (std::size_t n = 0; n < count; ++n) {
    const std::string tag = "t" + std::to_string(client) + "-" + std::to_string(n);
    failed += !traffic.request(Traffic::routeOf(n), tag);
  }
  return failed;
}

std::string recvLine(int client, std::size_t n) {
  return "[I] recv: t" + std::to_string(client) + "-" + std::to_string(n) + ", message type " +
         (Traffic::routeOf(n) == Route::ws_get_user_info ? "1" : "2");
}

bool underCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0';
}

// Mounts made from here on are this process's own (and its children's, such as the service it
// starts): they go with the last of them, however the test ends, and nobody else sees them.
std::string privateMounts() {
  static const std::string kFailure = [] {
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("mount --make-rprivate /: ") + std::strerror(errno);
    }
    return std::string();
  }();
  return kFailure;
}

// A tmpfs of `size` mounted on `dir` for the object's life, in the process's own mounts.
class Tmpfs {
 public:
  Tmpfs(const fs::path& dir, const std::string& size) : dir_(dir) {
    if (const std::string e = privateMounts(); !e.empty()) {
      error_ = "cannot mount privately (" + e + ")";
      return;
    }
    fs::create_directories(dir);
    const std::string options = "size=" + size + ",mode=0777";
    if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      error_ = std::string("cannot mount a tmpfs (") + std::strerror(errno) + ")";
    }
  }
  ~Tmpfs() {
    if (error_.empty()) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  const std::string& error() const { return error_; }

 private:
  fs::path dir_;
  std::string error_;
};

// Sets or clears the immutable attribute of a directory: no entry may be added, renamed or
// removed there, whoever asks (root included).
std::string setImmutable(const fs::path& dir, bool on) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::string("open: ") + std::strerror(errno);
  int flags = 0;
  std::string error;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
    error = std::string("cannot read file attributes (") + std::strerror(errno) + ")";
  } else {
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) {
      error = std::string("cannot set the immutable attribute (") + std::strerror(errno) + ")";
    }
  }
  ::close(fd);
  return error;
}

void expectWholeLines(const std::map<std::string, std::string>& files) {
  for (const auto& [name, text] : files) {
    EXPECT_EQ(brokenLines(text), std::vector<std::string>{}) << name;
  }
}

TEST(Faults, AFullDiskLosesLinesButNeverLeavesAPieceOfOne) {
  // Wine answers a write to a full disk in its own way (at times none of a line fits, and the
  // last block never fills): the test's measure of a full disk belongs to the POSIX service.
  WSTEST_SKIP_FOR_WINDOWS("disk the test can fill and measure");
  {
    TempDir probe;
    const Tmpfs t(probe.path() / "m", "16k");
    if (!t.error().empty()) {
      if (underCi()) FAIL() << t.error() << ": a full disk needs root, which CI has";
      GTEST_SKIP() << t.error() << ": a full disk needs root";
    }
  }
  // 32 KiB: about two files of the test build's 300 lines, so the disk fills after a rotation.
  std::optional<Tmpfs> disk;
  ServerProcess server(smallLog([&](const fs::path& dir) { disk.emplace(dir / "log", "32k"); }));
  ASSERT_TRUE(disk && disk->error().empty());
  const fs::path logDir = server.dir() / "log";
  Traffic traffic(server.port(), kFaultsXml);
  struct Unmount {
    ServerProcess& server;
    std::optional<Tmpfs>& disk;
    ~Unmount() {
      server.stop();  // before its disk goes
      disk.reset();
    }
  } unmount{server, disk};

  EXPECT_EQ(requests(traffic, 1, 500), 0u) << "a full disk stopped the service answering";
  auto full = [&] {
    struct statvfs st {};
    return ::statvfs(logDir.c_str(), &st) == 0 && st.f_bavail == 0;
  };
  ASSERT_TRUE(eventually(full)) << "the disk never filled up";
  // Room again: the lines that follow are written whole, none glued to a piece of a lost one.
  // (Rotated files are written no more; the live one is read once the service has ended.)
  const auto rotated = logFiles(logDir);
  ASSERT_GE(rotated.size(), 2u) << "the log never rotated";
  std::size_t written = 0;  // lines in the files, all told
  for (const auto& [name, text] : rotated) {
    if (name == "websocket.log") continue;
    EXPECT_EQ(brokenLines(text), std::vector<std::string>{}) << name;
    written += static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    fs::remove(logDir / name);
  }
  // Enough lines that the loss is over for good: a few blocks of them.
  constexpr std::size_t kAfter = 60;
  EXPECT_EQ(requests(traffic, 2, kAfter), 0u);
  ASSERT_TRUE(server.waitForLog(recvLine(2, kAfter - 1))) << server.logText().substr(0, 2000);
  server.stop();
  const std::string live = server.logText();
  EXPECT_EQ(brokenLines(live), std::vector<std::string>{});
  for (std::size_t n = 1; n < kAfter; ++n) {
    if (Traffic::routeOf(n) == Route::get_user_info) continue;  // its lines carry no tag
    EXPECT_NE(live.find(recvLine(2, n) + "\n"), std::string::npos) << n;
  }
  // The loss is said where the user looks: once when it began, once when it ended, with the
  // count of every line that never reached a file.
  written += static_cast<std::size_t>(std::count(live.begin(), live.end(), '\n'));
  std::size_t logged = 2;  // the version and start lines
  for (const auto& [message, n] : traffic.expectedMessages(true)) logged += n;
  ASSERT_GT(logged, written) << "no line was lost";
  EXPECT_EQ(server.err(),
            "FileLogWriter(\"log/websocket.log\"): cannot write a line: No space left on device; "
            "lines lost so far: 1\n"
            "FileLogWriter(\"log/websocket.log\"): lines are written again; lines lost so far: " +
                std::to_string(logged - written) + "\n");
}

// Waits, when local midnight is less than a minute away, until it has passed: a change of day
// starts a fresh log file, beneath a file size limit that the test set for the old one.
void awayFromMidnight() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  const int toMidnight = 86400 - (tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec);
  if (toMidnight <= 60) std::this_thread::sleep_for(std::chrono::seconds(toMidnight + 1));
}

TEST(Faults, AFileSizeLimitLosesLinesButNeverLeavesAPieceOfOne) {
  WSTEST_SKIP_FOR_WINDOWS("limit on file size");
  awayFromMidnight();
  ServerProcess server(smallLog());
  ASSERT_TRUE(server.waitForLog("start websocket server"));
  Traffic traffic(server.port(), kFaultsXml);
  const fs::path file = server.dir() / "log" / "websocket.log";
  const auto size = static_cast<rlim_t>(fs::file_size(file));
  // The limit falls inside a line: the write that crosses it is cut short.
  const rlimit small{size + 1000, RLIM_INFINITY};
  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_FSIZE, &small, nullptr), 0) << std::strerror(errno);
  EXPECT_EQ(requests(traffic, 1, 60), 0u) << "the limit stopped the service answering";
  server.stop();
  const std::string text = server.liveLogText();
  EXPECT_LE(text.size(), size + 1000);
  EXPECT_EQ(brokenLines(text), std::vector<std::string>{});
  EXPECT_NE(text.find(recvLine(1, 3) + "\n"), std::string::npos)
      << "lines before the limit are kept";
  EXPECT_EQ(text.find(recvLine(1, 59)), std::string::npos) << "no line is written past the limit";
  // Said once, at the first line lost, however many follow.
  EXPECT_EQ(server.err(),
            "FileLogWriter(\"log/websocket.log\"): cannot write a line: File too large; "
            "lines lost so far: 1\n");
}

TEST(Faults, ARefusedRenameIsReportedAndTheLiveFileKeepsEveryLine) {
  ServerProcess server(smallLog());
  ASSERT_TRUE(server.waitForLog("start websocket server"));
  const fs::path logDir = server.dir() / "log";
  if (const std::string e = setImmutable(logDir, true); !e.empty()) {
    if (underCi()) {
      FAIL() << e << " on the log directory: a refused rename needs root and a file system with "
             << "file attributes, which CI has";
    }
    GTEST_SKIP() << e << " on the log directory: a refused rename needs root and a file system "
                 << "with file attributes";
  }
  struct Clear {
    fs::path dir;
    ~Clear() { setImmutable(dir, false); }
  } clear{logDir};
  Traffic traffic(server.port(), kFaultsXml);
  // Well over the 300 lines at which a rotation is due.
  EXPECT_EQ(requests(traffic, 1, 240), 0u) << "a refused rotation stopped the service answering";
  auto expected = traffic.expectedMessages(true);
  expected["[I] version 1.0"] = 1;
  expected["[I] start websocket server, url: 127.0.0.1:" + std::to_string(server.port())] = 1;
  std::size_t lines = 0;
  for (const auto& [m, n] : expected) lines += n;
  ASSERT_GT(lines, 300u);
  ASSERT_TRUE(server.waitForLogCount("\n", lines)) << "lines are missing";
  const auto files = logFiles(logDir);
  EXPECT_EQ(files.size(), 1u) << "a file was renamed all the same";
  expectWholeLines(files);
  EXPECT_EQ(countMessages(files), expected);
  const std::string err = server.err();
  EXPECT_TRUE(
      err.starts_with("FileLogWriter(\"log/websocket.log\"): Rotate: rename "
                      "log/websocket.log log/websocket.log."))
      << err.substr(0, 2000);
  // The same refusal in each platform's words.
  const char* refused = service().windows ? ": Permission denied\n" : ": Operation not permitted\n";
  EXPECT_NE(err.find(refused), std::string::npos) << err.substr(0, 2000);

  // Renames allowed again: the next line rotates the file.
  ASSERT_EQ(setImmutable(logDir, false), "");
  EXPECT_EQ(requests(traffic, 2, 1), 0u);
  ASSERT_TRUE(eventually([&] { return logFiles(logDir).size() >= 2; })) << "no rotation";
  EXPECT_EQ(logFiles(logDir).size(), 2u);
}

TEST(Faults, TheLogDirectoryRemovedWhileServing) {
  ServerProcess server(smallLog());
  ASSERT_TRUE(server.waitForLog("start websocket server"));
  const fs::path logDir = server.dir() / "log";
  removeTree(logDir);
  Traffic traffic(server.port(), kFaultsXml);
  // Past the line limit too: a rotation is due, and there is no file to rename.
  EXPECT_EQ(requests(traffic, 1, 240), 0u) << "the removal stopped the service answering";
  EXPECT_FALSE(fs::exists(logDir)) << "the service made the directory again";

  // The lines go on into the removed file, still open: read it through the process.
  std::string removed;
  const fs::path fds = fs::path("/proc") / std::to_string(server.pid()) / "fd";
  std::size_t lines = 0;
  for (const auto& [m, n] : traffic.expectedMessages(true)) lines += n;
  eventually([&] {
    for (const auto& e : fs::directory_iterator(fds)) {
      std::error_code ec;
      const std::string target = fs::read_symlink(e.path(), ec).string();
      if (target == (logDir / "websocket.log").string() + " (deleted)")
        removed = readFile(e.path());
    }
    return static_cast<std::size_t>(std::count(removed.begin(), removed.end(), '\n')) >= lines + 2;
  });  // what is missing then, the comparison below shows
  ASSERT_FALSE(removed.empty()) << "the service no longer holds its log file";
  EXPECT_EQ(brokenLines(removed), std::vector<std::string>{});
  auto expected = traffic.expectedMessages(true);
  expected["[I] version 1.0"] = 1;
  expected["[I] start websocket server, url: 127.0.0.1:" + std::to_string(server.port())] = 1;
  EXPECT_EQ(countMessages({{"websocket.log", removed}}), expected);
  // A file that is no longer there is not rotated, and that is no failure to report.
  EXPECT_EQ(server.err(), "");
}

}  // namespace
}  // namespace wstest::testing
