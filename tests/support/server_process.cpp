#include "tests/support/server_process.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/eventually.hpp"

extern char** environ;

namespace wstest::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ') ++i;
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

Service makeService() {
  Service s;
  const char* dir = std::getenv("WSTEST_SERVICE_DIR");
  if (dir == nullptr || *dir == '\0') {
    s.server = WS_SERVER_PATH;
    s.testServer = WS_SERVER_TEST_PATH;
    s.programName = s.server;
    return s;
  }
  const std::filesystem::path folder = std::filesystem::absolute(dir);
  s.windows = std::filesystem::exists(folder / "ws_server.exe");
  const std::string suffix = s.windows ? ".exe" : "";
  s.server = (folder / ("ws_server" + suffix)).string();
  s.testServer = (folder / ("ws_server_test" + suffix)).string();
  if (const char* emulator = std::getenv("WSTEST_SERVICE_EMULATOR")) s.emulator = words(emulator);
  s.programName = s.server;
  if (s.windows) {
    // Wine shows a program of the build machine's file system on its drive Z:.
    std::replace(s.programName.begin(), s.programName.end(), '/', '\\');
    s.programName = "Z:" + s.programName;
  }
  return s;
}

// Where each thread of a process that does not end is, for the report of the hang: a fault
// seen once in many runs is understood from this or not at all.
std::string threadStacks(pid_t pid) {
  const std::string command =
      "gdb -p " + std::to_string(pid) + " -batch -ex 'thread apply all bt' 2>&1";
  FILE* gdb = ::popen(command.c_str(), "r");
  if (gdb == nullptr) return "(gdb could not be started)";
  std::string text;
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, gdb)) > 0;) text.append(chunk, n);
  ::pclose(gdb);
  return text.substr(0, 30000);
}

// This process's environment with the service's settings as `options` gives them (and none
// of them from elsewhere).
std::vector<std::string> environmentFor(const ServerProcess::Options& options) {
  const std::pair<std::string_view, unsigned> settings[] = {
      {"WSTEST_IO_THREADS=", options.ioThreads},
      {"WSTEST_LOG_MAXLINES=", options.logMaxLines},
      {"WSTEST_RECEIVE_BUDGET=", options.receiveBudget}};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (std::none_of(std::begin(settings), std::end(settings),
                     [&](const auto& s) { return entry.starts_with(s.first); })) {
      env.emplace_back(entry);
    }
  }
  for (const auto& [name, value] : settings) {
    if (value > 0) env.push_back(std::string(name) + std::to_string(value));
  }
  return env;
}

// Starts ws_server in `dir` with its standard output and error in files under `io`.
pid_t spawnServer(const std::vector<std::string>& args, const std::filesystem::path& dir,
                  const std::filesystem::path& io,
                  const ServerProcess::Options& options = ServerProcess::Options()) {
  const std::filesystem::path& exe = options.executable;
  const std::optional<unsigned>& descriptorLimit = options.descriptorLimit;
  std::vector<std::string> argvText;
  if (descriptorLimit) {
    // prlimit sets the limits and executes the service in its place: the pid stays.
    argvText = {
        "/usr/bin/prlimit",
        "--nofile=" + std::to_string(*descriptorLimit) + ":" + std::to_string(*descriptorLimit),
        "--"};
  }
  if (!options.cpus.empty()) {
    // Like prlimit, taskset executes the service in its place.
    argvText.insert(argvText.end(), {"/usr/bin/taskset", "-c", options.cpus});
  }
  argvText.insert(argvText.end(), service().emulator.begin(), service().emulator.end());
  argvText.emplace_back(exe.empty() ? service().server : exe.string());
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
  std::vector<std::string> envText = environmentFor(options);
  std::vector<char*> envp;
  for (std::string& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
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

bool canConnect(const std::string& host, std::uint16_t port) {
  const int fd = connectTcp(host, port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace

bool waitReadable(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  int r;
  do r = ::poll(&p, 1, static_cast<int>(wait.count()));
  while (r < 0 && errno == EINTR);
  return r > 0;
}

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

bool addressWasInUse(int exitStatus, const std::string& err) {
  return exitStatus == 1 && err.find(": bind: address already in use") != std::string::npos;
}

namespace {

// The rotation number of a rotated log file's name, "websocket.log.YYYY-MM-DD.NNN", with its
// date; nullopt for other names.
std::optional<std::pair<std::string, unsigned long>> rotatedName(const std::string& name) {
  const std::string_view prefix = "websocket.log.";
  if (!name.starts_with(prefix) || name.size() < prefix.size() + 12) return std::nullopt;
  const std::string date = name.substr(prefix.size(), 10);
  const std::string number = name.substr(prefix.size() + 11);
  if (name[prefix.size() + 10] != '.' || number.empty() ||
      number.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::pair{date, std::stoul(number)};
}

// The regular rotated files in `logDir`, oldest first (by date, then number: the number may
// outgrow three digits).
std::vector<std::filesystem::path> rotatedFiles(const std::filesystem::path& logDir) {
  std::vector<std::pair<std::pair<std::string, unsigned long>, std::filesystem::path>> found;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(logDir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const auto key = rotatedName(it->path().filename().string());
    std::error_code sec;
    if (key && it->symlink_status(sec).type() == std::filesystem::file_type::regular) {
      found.emplace_back(*key, it->path());
    }
  }
  std::sort(found.begin(), found.end());
  std::vector<std::filesystem::path> out;
  for (auto& [key, path] : found) out.push_back(std::move(path));
  return out;
}

std::string readRegularFile(const std::filesystem::path& p) {
  std::error_code ec;
  if (std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::regular) {
    return {};
  }
  return readFile(p);
}

}  // namespace

std::string logTextIn(const std::filesystem::path& dir) {
  const std::filesystem::path logDir = dir / "log";
  // A rotation between reading the rotated files and the live one would leave out the file it
  // renamed: read again until the rotated files are the same before and after.
  for (;;) {
    const std::vector<std::filesystem::path> before = rotatedFiles(logDir);
    std::string text;
    for (const auto& f : before) text += readFile(f);
    text += readRegularFile(logDir / "websocket.log");
    if (rotatedFiles(logDir) == before) return text;
  }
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

bool endedByStop(int waitStatus, int sig) {
  if (service().windows) {
    // The emulator passes on the low byte of the Windows exit status.
    constexpr unsigned kStatusControlCExit = 0xC000013A;
    return WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == (kStatusControlCExit & 0xFF);
  }
  return WIFSIGNALED(waitStatus) && WTERMSIG(waitStatus) == sig;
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

const Service& service() {
  static const Service kService = makeService();
  return kService;
}

ServerProcess::ServerProcess() : ServerProcess(Options{}) {}

ServerProcess::ServerProcess(Options options) {
  // A port the fixture drew may be taken by another test's server before this one binds it:
  // the server then ends with status 1 and says so, and the fixture starts it again, on
  // another port and in a fresh directory (one the test prepared, and whatever it mounted
  // there, is never emptied under it).
  for (int attempt = 0;; ++attempt) {
    dir_ = std::make_unique<TempDir>();
    if (options.prepare) options.prepare(dir_->path());
    if (start(options)) return;
    if (attempt == 9) {
      ADD_FAILURE() << "ws_server ended before it listened: its address was in use " << attempt + 1
                    << " times\nstderr:\n"
                    << err();
      return;
    }
    exited_ = false;
  }
}

namespace {

// Where a client reaches a service told to listen on `host`.
std::string knockHost(const std::string& host) {
  if (host.empty() || host == "localhost") return "127.0.0.1";
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

}  // namespace

std::size_t threadsWaitingForEvents(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(
           std::filesystem::path("/proc") / std::to_string(pid) / "task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::ifstream call(it->path() / "syscall");
    long number = -1;
    if (!(call >> number)) continue;
#ifdef SYS_epoll_wait
    if (number == SYS_epoll_wait) ++n;
#endif
    if (number == SYS_epoll_pwait) ++n;
  }
  return n;
}

// Starts the process and waits until it listens. False when it ended because its port was
// taken and another attempt may succeed.
bool ServerProcess::start(const Options& options) {
  port_ = freePort();
  std::vector<std::string> args = {"-addr", options.host + ":" + std::to_string(port_)};
  args.insert(args.end(), options.args.begin(), options.args.end());
  const std::string host = knockHost(options.host);

  pid_ = spawnServer(args, dir(), io_.path(), options);
  if (pid_ < 0) return true;
  const auto deadline = Clock::now() + 60s;
  while (!canConnect(host, port_)) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      waitStatus_ = status;
      exitStatus_ = statusOf(status);
      if (addressWasInUse(exitStatus_, err())) return false;
      ADD_FAILURE() << "ws_server ended before it listened, " << describeWaitStatus(status)
                    << "\nstdout:\n"
                    << out() << "stderr:\n"
                    << err();
      return true;
    }
    if (Clock::now() >= deadline) {
      ADD_FAILURE() << "ws_server does not listen on " << host << ":" << port_;
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  // (A Windows service's threads wait in the emulator's own calls, not in epoll.)
  if (options.ioThreads > 0 && !service().windows) {
    // The io threads beyond the first are started once the socket listens: the test begins
    // when each of them waits for work. Fewer: the executable ignores WSTEST_IO_THREADS, and
    // the test would not see the threads it asked for.
    eventually([&] { return threadsWaitingForEvents(pid_) >= options.ioThreads; },
               std::max(deadline - Clock::now(), Clock::duration::zero()));
    EXPECT_GE(threadsWaitingForEvents(pid_), options.ioThreads)
        << (options.executable.empty() ? service().server : options.executable.string())
        << " does not serve on " << options.ioThreads << " io threads";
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
                    << "\nstderr:\n"
                    << err().substr(0, 8000);
    } else {
      // A Windows program under the emulator takes SIGINT as Ctrl-C.
      const bool windows = service().windows;
      ::kill(pid_, windows ? SIGINT : SIGTERM);
      // The leak check and the closing of the loggers take a while under a sanitizer.
      std::optional<int> ended = reap(pid_, 120s);
      if (!ended) {
        const std::string stacks = threadStacks(pid_);
        ::kill(pid_, SIGKILL);
        reap(pid_, 60s);
        ADD_FAILURE() << "ws_server did not end within 120 s of its stop; its threads were at:\n"
                      << stacks << "\nstderr:\n"
                      << err().substr(0, 8000);
      } else if (!endedByStop(*ended, SIGTERM)) {
        ADD_FAILURE() << "ws_server did not end by "
                      << (windows ? "Ctrl-C (STATUS_CONTROL_C_EXIT)" : "SIGTERM") << " but with "
                      << describeWaitStatus(*ended) << "\nstderr:\n"
                      << err().substr(0, 8000);
      }
      exited_ = true;
    }
  }
  if (const std::string report = sanitizerReport(err()); !report.empty()) {
    ADD_FAILURE() << "sanitizer report from ws_server:\n" << report;
  }
  pid_ = -1;
}

std::string ServerProcess::logText() const { return logTextIn(dir()); }

std::string ServerProcess::liveLogText() const {
  return readRegularFile(dir() / "log" / "websocket.log");
}

bool ServerProcess::waitForLog(std::string_view needle, std::chrono::milliseconds timeout) const {
  return eventually([&] { return logText().find(needle) != std::string::npos; }, timeout);
}

bool ServerProcess::waitForLogCount(std::string_view needle, std::size_t count,
                                    std::chrono::milliseconds timeout) const {
  return eventually(
      [&] {
        const std::string text = logText();
        std::size_t n = 0;
        for (auto p = text.find(needle); p != std::string::npos && n < count;
             p = text.find(needle, p + needle.size())) {
          ++n;
        }
        return n >= count;
      },
      timeout);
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
