#include "tests/support/server_process.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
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
                  const std::filesystem::path& io, const std::filesystem::path& exe = {},
                  std::optional<unsigned> descriptorLimit = std::nullopt) {
  std::vector<std::string> argvText;
  if (descriptorLimit) {
    // prlimit sets the limits and executes the service in its place: the pid stays.
    argvText = {"/usr/bin/prlimit", "--nofile=" + std::to_string(*descriptorLimit) + ":" +
                                        std::to_string(*descriptorLimit), "--"};
  }
  argvText.emplace_back(exe.empty() ? std::string(WS_SERVER_PATH) : exe.string());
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
    ADD_FAILURE() << "cannot start " << argvText[0] << ": " << std::strerror(rc);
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

namespace {

bool bindable(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The ports the system hands to clients, [first, last].
std::pair<unsigned, unsigned> ephemeralRange() {
  unsigned first = 32768, last = 60999;
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  in >> first >> last;
  return {first, last};
}

}  // namespace

std::uint16_t freePort() {
  // Below the ephemeral range when it leaves room there, above it otherwise.
  const auto [first, last] = ephemeralRange();
  unsigned lo = 10000, hi = first - 1;
  if (first < lo + 1000) lo = last + 1, hi = 65535;
  if (lo + 1000 > hi) lo = 1024, hi = 65535;  // an odd range: take any port
  static std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<unsigned> pick(lo, hi);
  for (int i = 0; i < 1000; ++i) {
    const auto port = static_cast<std::uint16_t>(pick(rng));
    if (bindable(port)) return port;
  }
  ADD_FAILURE() << "no free port in " << lo << "-" << hi;
  return 0;
}

std::string sanitizerReport(const std::string& err) {
  static const char* const kMarks[] = {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                                      "runtime error:", "WARNING: ThreadSanitizer",
                                      "ERROR: ThreadSanitizer"};
  std::size_t first = std::string::npos;
  for (const char* m : kMarks) first = std::min(first, err.find(m));
  if (first == std::string::npos) return {};
  const std::size_t lineStart = err.rfind('\n', first);
  return err.substr(lineStart == std::string::npos ? 0 : lineStart + 1, 8000);
}

std::string describeWaitStatus(int waitStatus) {
  if (WIFEXITED(waitStatus)) return "exit status " + std::to_string(WEXITSTATUS(waitStatus));
  if (WIFSIGNALED(waitStatus)) {
    const int sig = WTERMSIG(waitStatus);
    const char* name = sigabbrev_np(sig);
    return "killed by signal " + std::to_string(sig) + " (SIG" + (name ? name : "?") + ")";
  }
  return "wait status " + std::to_string(waitStatus);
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
  if (const std::string report = sanitizerReport(result.err); !report.empty()) {
    ADD_FAILURE() << "sanitizer report from ws_server:\n" << report;
  }
  return result;
}

ServerProcess::ServerProcess() : ServerProcess(Options{}) {}

ServerProcess::ServerProcess(Options options) {
  // A port the fixture drew may be taken by another test's server before this one binds it:
  // the server then ends with status 1 and says so, and the fixture draws again.
  const bool ownPort = !addrFlag(options.args);
  for (int attempt = 0;; ++attempt) {
    if (options.prepare) options.prepare(dir_.path());
    if (start(options)) return;
    if (!ownPort || attempt == 4) {
      ADD_FAILURE() << "ws_server ended before it listened: its address is in use\nlog:\n"
                    << logText();
      return;
    }
    // Start again from the same working directory as the test prepared it.
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      std::filesystem::remove_all(e.path());
    }
    exited_ = false;
  }
}

// Starts the process and waits until it listens. False when it ended because its port was
// taken and another attempt may succeed.
bool ServerProcess::start(const Options& options) {
  port_ = freePort();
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

  pid_ = spawnServer(args, dir_.path(), io_.path(), options.executable, options.descriptorLimit);
  if (pid_ < 0) return true;
  const auto deadline = Clock::now() + 60s;
  while (!canConnect(host, knockPort)) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      waitStatus_ = status;
      exitStatus_ = statusOf(status);
      if (exitStatus_ == 1 && logText().find("address already in use") != std::string::npos) {
        return false;
      }
      ADD_FAILURE() << "ws_server ended before it listened, " << describeWaitStatus(status)
                    << "\nstdout:\n" << out() << "stderr:\n" << err();
      return true;
    }
    if (Clock::now() >= deadline) {
      ADD_FAILURE() << "ws_server does not listen on " << host << ":" << knockPort;
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

ServerProcess::~ServerProcess() { stop(); }

void ServerProcess::stop() {
  if (pid_ <= 0) return;
  if (!exited_) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      waitStatus_ = status;
      ADD_FAILURE() << "ws_server ended while the test ran, " << describeWaitStatus(status)
                    << "\nstderr:\n" << err().substr(0, 8000);
    } else {
      ::kill(pid_, SIGTERM);
      // The leak check and the closing of the loggers take a while under a sanitizer.
      std::optional<int> ended = reap(pid_, 120s);
      if (!ended) {
        ::kill(pid_, SIGKILL);
        reap(pid_, 60s);
        ADD_FAILURE() << "ws_server did not end within 120 s of SIGTERM";
      } else if (!WIFSIGNALED(*ended) || WTERMSIG(*ended) != SIGTERM) {
        ADD_FAILURE() << "ws_server did not end by SIGTERM but with "
                      << describeWaitStatus(*ended) << "\nstderr:\n" << err().substr(0, 8000);
      }
      exited_ = true;
    }
  }
  if (const std::string report = sanitizerReport(err()); !report.empty()) {
    ADD_FAILURE() << "sanitizer report from ws_server:\n" << report;
  }
  pid_ = -1;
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

bool ServerProcess::waitForLogCount(std::string_view needle, std::size_t count,
                                    std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const std::string text = logText();
    std::size_t n = 0;
    for (auto p = text.find(needle); p != std::string::npos && n < count;
         p = text.find(needle, p + needle.size())) {
      ++n;
    }
    if (n >= count) return true;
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
  waitStatus_ = *status;
  exitStatus_ = statusOf(*status);
  return exitStatus_;
}

}  // namespace wstest::testing
