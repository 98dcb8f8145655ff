// Start-up and the ways the process ends, through the executable.

#include <string>

#include <csignal>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "tests/server/http_client.hpp"
#include "tests/support/server_process.hpp"

namespace wstest::testing {
namespace {

const std::string kConfig =
    R"({"level":1,"filename":"log/websocket.log","rotate":true,"maxlines":1000000,)"
    R"("maxsize":104857600,"daily":true,"maxdays":7})";

// The error line that main's Fatal writes: annotated with main and its (shortened) file.
bool isMainError(const std::string& message, const std::string& error) {
  const std::string head = "[...r/soft/ws_server.cpp:";
  const std::string tail = " main()] [E] " + error;
  if (!message.starts_with(head) || !message.ends_with(tail)) return false;
  const std::string_view line(message.data() + head.size(),
                              message.size() - head.size() - tail.size());
  return !line.empty() && line.find_first_not_of("0123456789") == std::string_view::npos;
}

// Holds a listening socket on a loopback port.
struct PortHolder {
  int fd = -1;
  std::uint16_t port = 0;
  PortHolder() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 8) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
  }
  ~PortHolder() { ::close(fd); }
};

bool haveIpv6Loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

TEST(Startup, ConsoleLinesAndLogLines) {
  ServerProcess server;
  const std::string url = "127.0.0.1:" + std::to_string(server.port());
  EXPECT_EQ(server.out(), "log file: log/websocket.log\n"
                          "config: " + kConfig + "\n"
                          "version  1.0\n"
                          "start websocket server, url: " + url + "\n");
  EXPECT_EQ(server.err(), "");
  ASSERT_TRUE(server.waitForLog("start websocket server"));
  EXPECT_EQ(logMessages(server.logText()),
            (std::vector<std::string>{"[I] version 1.0", "[I] start websocket server, url: " + url}));
}

TEST(Startup, LogDirAndFileModesFollowTheUmask) {
  const mode_t old = ::umask(0);
  struct Restore {
    mode_t m;
    ~Restore() { ::umask(m); }
  } restore{old};
  ServerProcess server;
  ASSERT_TRUE(server.waitForLog("start websocket server"));
  struct stat dirSt {}, fileSt {};
  ASSERT_EQ(::stat((server.dir() / "log").c_str(), &dirSt), 0);
  ASSERT_EQ(::stat((server.dir() / "log/websocket.log").c_str(), &fileSt), 0);
  EXPECT_EQ(dirSt.st_mode & 07777, 0777u);
  EXPECT_EQ(fileSt.st_mode & 07777, 0660u);
}

TEST(Startup, ExistingLogDirAndFileAreKept) {
  ServerProcess::Options options;
  options.prepare = [](const std::filesystem::path& dir) {
    std::filesystem::create_directory(dir / "log");
    writeFile(dir / "log/websocket.log", "2020/01/01 00:00:00 [I] old line\n");
  };
  ServerProcess server(options);
  ASSERT_TRUE(server.waitForLog("start websocket server"));
  EXPECT_TRUE(server.logText().starts_with("2020/01/01 00:00:00 [I] old line\n"));
}

TEST(Startup, LogDirThatCannotBeMadeAborts) {
  TempDir dir;
  writeFile(dir.path() / "log", "a file in the way");
  const RunResult r = runServer({}, dir.path());
  EXPECT_EQ(r.exitStatus, 2);
  EXPECT_EQ(r.out, "log file: log/websocket.log\ncreate log dir error\n");
  EXPECT_NE(r.err.find("mkdir log: not a directory"), std::string::npos) << r.err;
  EXPECT_EQ(readFile(dir.path() / "log"), "a file in the way");
}

TEST(Startup, ListenFailureIsLoggedByMainShownOnStderrAndExits1) {
  PortHolder holder;
  ASSERT_NE(holder.port, 0);
  const std::string inUse = "127.0.0.1:" + std::to_string(holder.port);
  struct Case {
    std::string addr;
    std::string error;
  };
  const std::vector<Case> cases = {
      {inUse, "listen tcp " + inUse + ": bind: address already in use"},
      {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
      {"127.0.0.1:99999", "listen tcp: address 127.0.0.1:99999: invalid port"},
      // Braces and percent signs reach the log as they stand.
      {"127.0.0.1:%d{}", "listen tcp: address 127.0.0.1:%d{}: invalid port"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const RunResult r = runServer({"-addr", c.addr}, dir.path());
    EXPECT_EQ(r.exitStatus, 1) << c.addr;
    EXPECT_EQ(r.out, "log file: log/websocket.log\n"
                     "config: " + kConfig + "\n"
                     "version  1.0\n"
                     "start websocket server, url: " + c.addr + "\n");
    // Said where the user looks, not only in the log.
    EXPECT_EQ(r.err, c.error + "\n") << c.addr;
    const std::string log = readFile(dir.path() / "log/websocket.log");
    const auto messages = logMessages(log);
    ASSERT_EQ(messages.size(), 3u) << log;
    EXPECT_EQ(messages[0], "[I] version 1.0");
    EXPECT_EQ(messages[1], "[I] start websocket server, url: " + c.addr);
    EXPECT_TRUE(isMainError(messages[2], c.error)) << messages[2];
  }
}

TEST(Startup, EmptyHostListensOnAllInterfaces) {
  const std::uint16_t port = freePort();
  ServerProcess server(withArgs({"-addr", ":" + std::to_string(port)}));
  std::vector<std::string> hosts = {"127.0.0.1"};
  if (haveIpv6Loopback()) hosts.push_back("::1");
  for (const std::string& host : hosts) {
    RawClient c(port, host);
    ASSERT_TRUE(c.connected()) << host;
    ASSERT_TRUE(c.send("GET /GetUserInfo HTTP/1.1\r\nHost: x\r\n\r\n"));
    const auto res = c.readResponse();
    ASSERT_TRUE(res) << host;
    EXPECT_EQ(res->body, "testUserId");
  }
}

TEST(Startup, HostNameIsResolved) {
  const std::uint16_t port = freePort();
  ServerProcess server(withArgs({"-addr", "localhost:" + std::to_string(port)}));
  const auto res = httpRequest(port, "GET /GetUserInfo HTTP/1.1\r\nHost: localhost\r\n\r\n");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "testUserId");
}

TEST(Startup, Ipv6LiteralAddress) {
  if (!haveIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  const std::uint16_t port = freePort();
  const std::string addr = "[::1]:" + std::to_string(port);
  ServerProcess server(withArgs({"-addr", addr}));
  EXPECT_NE(server.out().find("start websocket server, url: " + addr + "\n"), std::string::npos);
  RawClient c(port, "::1");
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.send("GET /GetUserInfo HTTP/1.1\r\nHost: [::1]\r\n\r\n"));
  const auto res = c.readResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "testUserId");
}

// The fixture itself: a service that died before the test stopped it is a failure, however
// well the test went otherwise.
TEST(ServerFixture, AServiceThatEndedUnexpectedlyFailsTheTest) {
  EXPECT_NONFATAL_FAILURE(
      {
        ServerProcess server;
        ::kill(server.pid(), SIGKILL);
        siginfo_t info{};
        ::waitid(P_PID, static_cast<id_t>(server.pid()), &info, WEXITED | WNOWAIT);
      },
      "ws_server ended while the test ran, killed by signal 9 (SIGKILL)");
}

}  // namespace
}  // namespace wstest::testing
