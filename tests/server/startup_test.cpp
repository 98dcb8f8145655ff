// Start-up and the ways the process ends, through the executable.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "server/soft/platform/posix/cpu_quota.hpp"
#include "tests/server/http_client.hpp"
#include "tests/support/server_process.hpp"

namespace wstest::testing {
namespace {

// The settings as the service prints them on the console. The tests compare the text byte for
// byte, so the order of the keys counts as well as their values.
const std::string kConfig =
    R"({"level":1,"filename":"log/websocket.log","rotate":true,"maxlines":1000000,)"
    R"("maxsize":104857600,"daily":true,"maxdays":7})";

// The error line that main's Fatal writes: annotated with main and its (shortened) file.
bool isMainError(const std::string& message, const std::string& error) {
  // The source line number between head and tail is left open and only has to be digits, so moving
  // code in the service's main does not break the tests.
  const std::string head = "[...r/soft/ws_server.cpp:";
  const std::string tail = " main()] [E] " + error;
  if (!message.starts_with(head) || !message.ends_with(tail)) return false;
  // Head has no blank and tail begins with one, so the two cannot overlap in the message and the
  // subtraction cannot wrap around.
  const std::string_view line(message.data() + head.size(),
                              message.size() - head.size() - tail.size());
  // find_first_not_of finds nothing in an empty text either, so a missing number needs its own
  // test.
  return !line.empty() && line.find_first_not_of("0123456789") == std::string_view::npos;
}

// Holds a listening socket on a loopback port.
struct PortHolder {
  int fd = -1;
  // Stays 0 when any step of the set-up fails, which the test using the holder asserts against.
  std::uint16_t port = 0;
  PortHolder() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port in the address is left at zero, so the kernel picks a free one; getsockname then
    // tells which, in network byte order.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 8) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
  }
  // Closing gives the port back, so the holder must outlive each service that is meant to find it
  // taken.
  ~PortHolder() { ::close(fd); }
};

bool haveIpv6Loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  // Binding is the real test: a machine can offer IPv6 sockets and still have no ::1 address to
  // bind them to.
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

TEST(Startup, ConsoleLinesAndLogLines) {
  ServerProcess server;
  const std::string url = "127.0.0.1:" + std::to_string(server.port());
  // Laid out by hand: one line of the console a line.
  // clang-format off
  EXPECT_EQ(server.out(), "log file: log/websocket.log\n"
                          "config: " + kConfig + "\n"
                          "version  1.0\n"
                          "start websocket server, url: " + url + "\n");
  // clang-format on
  EXPECT_EQ(server.err(), "");
  ASSERT_TRUE(server.waitForLog("start websocket server"));
  EXPECT_EQ(
      logMessages(server.logText()),
      (std::vector<std::string>{"[I] version 1.0", "[I] start websocket server, url: " + url}));
}

TEST(Startup, LogDirAndFileModesFollowTheUmask) {
  WSTEST_SKIP_FOR_WINDOWS("file mode bits");
  // The file is made with 0660 and the directory with 0777, each less the umask: with a umask
  // that takes bits of both, a mode set outright (chmod 0660) would show.
  struct Case {
    mode_t umask;
    mode_t dir;
    mode_t file;
  };
  const Case cases[] = {{0, 0777, 0660}, {027, 0750, 0640}, {077, 0700, 0600}};
  const auto octal = [](mode_t m) {
    char text[16];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(m & 07777));
    return std::string(text);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("umask " + octal(c.umask));
    const mode_t old = ::umask(c.umask);  // the service inherits it
    struct Restore {
      mode_t m;
      ~Restore() { ::umask(m); }
    } restore{old};
    ServerProcess server;
    ASSERT_TRUE(server.waitForLog("start websocket server"));
    struct stat dirSt {};
    struct stat fileSt {};
    ASSERT_EQ(::stat((server.dir() / "log").c_str(), &dirSt), 0);
    ASSERT_EQ(::stat((server.dir() / "log/websocket.log").c_str(), &fileSt), 0);
    EXPECT_EQ(octal(dirSt.st_mode), octal(c.dir));
    EXPECT_EQ(octal(fileSt.st_mode), octal(c.file));
  }
}

TEST(Startup, ExistingLogDirAndFileAreKept) {
  ServerProcess::Options options;
  options.prepare = [](const std::filesystem::path& dir) {
    std::filesystem::create_directory(dir / "log");
    writeFile(dir / "log/websocket.log", "2020/01/01 00:00:00 [I] old line\n");
  };
  ServerProcess server(options);
  ASSERT_TRUE(server.waitForLog("start websocket server"));
  // The old line must still come first: the service appends to a file it finds and does not
  // truncate it.
  EXPECT_TRUE(server.logText().starts_with("2020/01/01 00:00:00 [I] old line\n"));
}

TEST(Startup, LogDirThatCannotBeMadeAborts) {
  TempDir dir;
  // A regular file already has the name of the directory, so mkdir cannot succeed.
  writeFile(dir.path() / "log", "a file in the way");
  const RunResult r = runServer({}, dir.path());
  // This end differs from a listen failure, which exits with 1, and it comes before the config
  // line is printed.
  EXPECT_EQ(r.exitStatus, 2);
  EXPECT_EQ(r.out, "log file: log/websocket.log\ncreate log dir error\n");
  EXPECT_NE(r.err.find("mkdir log: not a directory"), std::string::npos) << r.err;
  EXPECT_EQ(readFile(dir.path() / "log"), "a file in the way");
}

TEST(Startup, ALogFileThatCannotBeOpenedIsSaidOnStderrAndExits1) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> prepare;  // in the working directory
    std::string posixError, windowsError;  // the reason, as each platform's C library words it
  };
  const Case cases[] = {
      {"a directory in the file's place",
       [](const std::filesystem::path& dir) {
         std::filesystem::create_directories(dir / "log" / "websocket.log");
       },
       "Is a directory", "Permission denied"},
      {"a link to a file in a directory that is not there",
       [](const std::filesystem::path& dir) {
         std::filesystem::create_directory(dir / "log");
         std::filesystem::create_symlink("missing/websocket.log", dir / "log" / "websocket.log");
       },
       "No such file or directory", "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.prepare(dir.path());
    const RunResult r = runServer({}, dir.path());
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.out, "log file: log/websocket.log\nconfig: " + kConfig + "\n");
    EXPECT_EQ(r.err, "open log/websocket.log: " +
                         (service().windows ? c.windowsError : c.posixError) + "\n");
  }
}

TEST(Startup, ListenFailureIsLoggedByMainShownOnStderrAndExits1) {
  // Lives until the end of the test, so its port stays taken through all the runs below.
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
    // A fresh directory for each run, so the log holds the three messages of this run and nothing
    // from the one before.
    TempDir dir;
    const RunResult r = runServer({"-addr", c.addr}, dir.path());
    EXPECT_EQ(r.exitStatus, 1) << c.addr;
    // Laid out by hand: one line of the console a line.
    // clang-format off
    EXPECT_EQ(r.out, "log file: log/websocket.log\n"
                     "config: " + kConfig + "\n"
                     "version  1.0\n"
                     "start websocket server, url: " + c.addr + "\n");
    // clang-format on
    // Said where the user looks, not only in the log.
    EXPECT_EQ(r.err, c.error + "\n") << c.addr;
    const std::string log = logTextIn(dir.path());
    const auto messages = logMessages(log);
    ASSERT_EQ(messages.size(), 3u) << log;
    EXPECT_EQ(messages[0], "[I] version 1.0");
    EXPECT_EQ(messages[1], "[I] start websocket server, url: " + c.addr);
    EXPECT_TRUE(isMainError(messages[2], c.error)) << messages[2];
  }
}

ServerProcess::Options onHost(std::string host) {
  ServerProcess::Options o;
  o.host = std::move(host);
  return o;
}

TEST(Startup, EmptyHostListensOnAllInterfaces) {
  ServerProcess server(onHost(""));
  std::vector<std::string> hosts = {"127.0.0.1", "127.0.0.2"};
  // Added only where ::1 can be bound, so the test still passes on a machine with IPv4 alone.
  if (haveIpv6Loopback()) hosts.push_back("::1");
  for (const std::string& host : hosts) {
    RawClient c(server.port(), host);
    ASSERT_TRUE(c.connected()) << host;
    ASSERT_TRUE(c.send("GET /GetUserInfo HTTP/1.1\r\nHost: x\r\n\r\n"));
    const auto res = c.readResponse();
    ASSERT_TRUE(res) << host;
    EXPECT_EQ(res->body, "testUserId");
  }
}

// An IPv4 address of this machine other than a loopback one, if it has any.
std::optional<std::string> otherLocalAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (const ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    // getifaddrs may list an interface without an address, so the pointer is tested before the
    // family is read.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((i->ifa_flags & IFF_LOOPBACK) != 0 || (i->ifa_flags & IFF_UP) == 0) continue;
    char text[INET_ADDRSTRLEN];
    const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    // Assigning to found copies the text, so it outlives both this buffer and the list freed
    // below.
    if (::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text) != nullptr) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

TEST(Startup, ListensOnTheGivenHostAlone) {
  // Every address of 127.0.0.0/8 reaches this machine, so a service that listened on more
  // than its host would answer on 127.0.0.2 too.
  struct Case {
    std::string host;       // as -addr names it
    std::string reachable;  // where a client reaches it
    std::vector<std::string> elsewhere;
  };
  std::vector<Case> cases = {
      {"127.0.0.1", "127.0.0.1", {"127.0.0.2"}},
      {"127.0.0.2", "127.0.0.2", {"127.0.0.1"}},
      // A name is one address, its first IPv4 one.
      {"localhost", "127.0.0.1", {"127.0.0.2"}},
  };
  if (const auto other = otherLocalAddress()) cases[0].elsewhere.push_back(*other);
  if (haveIpv6Loopback()) {
    // Runs before the IPv6 case is added, because that case listens on ::1 itself and must not
    // have it among the refused addresses.
    for (Case& c : cases) c.elsewhere.push_back("::1");
    cases.push_back({"[::1]", "::1", {"127.0.0.1"}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE("-addr " + c.host + ":port");
    ServerProcess server(onHost(c.host));
    // The lambda ends the client's connection before the other addresses are tried.
    const auto res = [&] {
      RawClient client(server.port(), c.reachable);
      client.send("GET /GetUserInfo HTTP/1.1\r\nHost: x\r\n\r\n");
      return client.readResponse();
    }();
    ASSERT_TRUE(res) << c.reachable;
    EXPECT_EQ(res->body, "testUserId");
    for (const std::string& other : c.elsewhere) {
      const int fd = connectTcp(other, server.port());
      // Saved at once, since the expectation and its message may make calls that change errno.
      const int err = errno;
      EXPECT_LT(fd, 0) << "the service listens on " << other << " too";
      if (fd >= 0) {
        ::close(fd);
      } else {
        // Only a refusal shows that nothing listens there; a timeout or an unreachable network
        // would prove nothing about the service.
        EXPECT_EQ(err, ECONNREFUSED) << other << ": " << std::strerror(err);
      }
    }
  }
}

TEST(Startup, Ipv6LiteralAddress) {
  if (!haveIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  ServerProcess server(onHost("[::1]"));
  // The service takes and prints the literal in brackets, which keep its colons apart from the
  // port; the client connects to the bare ::1.
  const std::string addr = "[::1]:" + std::to_string(server.port());
  EXPECT_NE(server.out().find("start websocket server, url: " + addr + "\n"), std::string::npos);
  RawClient c(server.port(), "::1");
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.send("GET /GetUserInfo HTTP/1.1\r\nHost: [::1]\r\n\r\n"));
  const auto res = c.readResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "testUserId");
}

// The CPUs this process may run on, which the services it starts inherit.
std::vector<int> cpusOfThisProcess() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  }
  return cpus;
}

long threadsOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stol(line.substr(8));
  }
  return -1;
}

// The threads of a service started with `options` once `ioThreads` of them wait for events;
// -1 when as many never do. The io threads are started before any of them waits, so a
// service with more of them has more threads by then than one with just that many.
long threadsServingOn(ServerProcess::Options options, unsigned ioThreads) {
  ServerProcess server(std::move(options));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (threadsWaitingForEvents(server.pid()) < ioThreads) {
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return threadsOf(server.pid());
}

// Not the machine's CPUs: a service started on two of many runs one io thread, not one per
// two of the machine's. The count a service runs is read black-box: its threads against those
// of the same service told to run the expected count (WSTEST_IO_THREADS).
TEST(Startup, IoThreadsOnePerTwoOfTheCpusTheServiceMayUse) {
  WSTEST_SKIP_FOR_WINDOWS("threads of its own told apart from the emulator's here");
  const std::vector<int> allowed = cpusOfThisProcess();
  ASSERT_FALSE(allowed.empty());
  // A CPU quota of this machine's own (a container's) holds every count below it as well.
  const std::optional<double> quota = server::platform::cgroup::quotaCpus();
  std::set<std::size_t> sizes = {1, 2, 4, 6, allowed.size()};
  for (const std::size_t n : sizes) {
    if (n > allowed.size()) continue;
    std::string cpus;
    for (std::size_t i = 0; i < n; ++i) cpus += (i ? "," : "") + std::to_string(allowed[i]);
    std::size_t usable = n;
    if (quota) usable = std::min(usable, static_cast<std::size_t>(std::ceil(*quota)));
    const auto expected = static_cast<unsigned>(std::max<std::size_t>(1, usable / 2));
    SCOPED_TRACE("taskset -c " + cpus + ": " + std::to_string(expected) + " io thread(s)");
    ServerProcess::Options told;
    told.cpus = cpus;
    told.ioThreads = expected;
    const long reference = threadsServingOn(told, expected);
    ASSERT_GT(reference, 0);
    ServerProcess::Options own;
    own.cpus = cpus;
    EXPECT_EQ(threadsServingOn(own, expected), reference);
  }
}

// WSTEST_IO_THREADS sets the count in the shipped service too, whatever its CPUs.
TEST(Startup, IoThreadsAsTheEnvironmentSays) {
  WSTEST_SKIP_FOR_WINDOWS("threads of its own told apart from the emulator's here");
  ServerProcess::Options o;
  o.cpus = std::to_string(cpusOfThisProcess().at(0));
  o.ioThreads = 3;  // the fixture fails the test unless three threads wait for events
  ServerProcess server(o);
  EXPECT_GE(threadsWaitingForEvents(server.pid()), 3u);
}

// The fixture itself: a service that died before the test stopped it is a failure, however
// well the test went otherwise.
TEST(ServerFixture, AServiceThatEndedUnexpectedlyFailsTheTest) {
  // The server lives inside the block, so its destructor runs while the macro still collects
  // failures. waitid makes sure that the kill has taken effect, and WNOWAIT leaves the dead
  // process to be reaped, so the fixture can still learn which signal ended it.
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
