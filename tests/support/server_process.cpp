#include "tests/support/server_process.hpp"

#include <cerrno>
#include <cstring>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

extern char** environ;

namespace wstest::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Starts ws_server in `dir` with its standard output and error in files under `io`.
pid_t spawnServer(const std::vector<std::string>& args, const std::filesystem::path& dir,
                  const std::filesystem::path& io) {
  std::vector<std::string> argvText;
  argvText.emplace_back(WS_SERVER_PATH);
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);

  const std::string out = (io / "stdout").string();
  const std::string err = (io / "stderr").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << WS_SERVER_PATH << ": " << std::strerror(rc);
    return -1;
  }
  return pid;
}

int statusOf(int waitStatus) { return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1; }

// Polls for the end of `pid`; its wait status, or nullopt when `timeout` passed first.
std::optional<int> reap(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

// The address the last -addr flag among `args` names, as the server will read it.
std::optional<std::string> addrFlag(const std::vector<std::string>& args) {
  std::optional<std::string> value;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--") break;
    if (a.starts_with("--")) a.remove_prefix(2);
    else if (a.starts_with("-")) a.remove_prefix(1);
    else break;
    if (a == "addr" && i + 1 < args.size()) value = args[++i];
    else if (a.starts_with("addr=")) value = std::string(a.substr(5));
    else if (a.find('=') == std::string_view::npos && i + 1 < args.size()) ++i;  // another flag's value
  }
  return value;
}

bool canConnect(const std::string& host, std::uint16_t port) {
  const int fd = connectTcp(host, port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace

int connectTcp(const std::string& host, std::uint16_t port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
  } else {
    return -1;
  }
  const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::uint16_t freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ADD_FAILURE() << "no free port: " << std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return 0;
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

RunResult runServer(const std::vector<std::string>& args, const std::filesystem::path& dir,
                    std::chrono::milliseconds timeout) {
  TempDir io;
  RunResult result;
  const pid_t pid = spawnServer(args, dir, io.path());
  if (pid < 0) return result;
  std::optional<int> status = reap(pid, timeout);
  if (!status) {
    ::kill(pid, SIGKILL);
    status = reap(pid, 60s);
    result.exitStatus = -1;
  } else {
    result.exitStatus = statusOf(*status);
  }
  result.out = readFile(io.path() / "stdout");
  result.err = readFile(io.path() / "stderr");
  return result;
}

ServerProcess::ServerProcess() : ServerProcess(Options{}) {}

ServerProcess::ServerProcess(Options options) {
  port_ = freePort();
  if (options.prepare) options.prepare(dir_.path());
  std::vector<std::string> args = {"-addr", "127.0.0.1:" + std::to_string(port_)};
  args.insert(args.end(), options.args.begin(), options.args.end());

  // Where to knock: the address the server was told, with its literal host.
  std::string host = "127.0.0.1";
  std::uint16_t knockPort = port_;
  if (const auto addr = addrFlag(args)) {
    const auto colon = addr->rfind(':');
    std::string h = colon == std::string::npos ? std::string() : addr->substr(0, colon);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    if (!h.empty() && h != "localhost") host = h;
    if (colon != std::string::npos) {
      knockPort = static_cast<std::uint16_t>(std::atoi(addr->c_str() + colon + 1));
    }
  }

  pid_ = spawnServer(args, dir_.path(), io_.path());
  if (pid_ < 0) return;
  const auto deadline = Clock::now() + 30s;
  while (!canConnect(host, knockPort)) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      exitStatus_ = statusOf(status);
      ADD_FAILURE() << "ws_server ended before it listened, status " << exitStatus_
                    << "\nstdout:\n" << out() << "stderr:\n" << err();
      return;
    }
    if (Clock::now() >= deadline) {
      ADD_FAILURE() << "ws_server does not listen on " << host << ":" << knockPort;
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    reap(pid_, 60s);
  }
}

std::string ServerProcess::logText() const { return readFile(dir() / "log" / "websocket.log"); }

bool ServerProcess::waitForLog(std::string_view needle, std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (logText().find(needle) != std::string::npos) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

std::string ServerProcess::out() const { return readFile(io_.path() / "stdout"); }
std::string ServerProcess::err() const { return readFile(io_.path() / "stderr"); }

std::optional<int> ServerProcess::waitExit(std::chrono::milliseconds timeout) {
  if (exited_) return exitStatus_;
  if (pid_ < 0) return std::nullopt;
  const std::optional<int> status = reap(pid_, timeout);
  if (!status) return std::nullopt;
  exited_ = true;
  exitStatus_ = statusOf(*status);
  return exitStatus_;
}

}  // namespace wstest::testing
