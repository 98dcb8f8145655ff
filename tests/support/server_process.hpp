#pragma once
// Runs the real ws_server executable in a fresh temporary working directory.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "tests/support/temp_dir.hpp"

namespace wstest::testing {

// The service the black-box tests run: this build's own ws_server and its test build, or, with
// WSTEST_SERVICE_DIR set, the executables in that folder (ws_server.exe and ws_server_test.exe
// when it holds Windows ones), started through the command WSTEST_SERVICE_EMULATOR names
// (words split at blanks: the Windows build's under Wine, scripts/wine-run.sh and its prefix).
struct Service {
  std::string server;                 // the executable
  std::string testServer;             // its test build (Options::ioThreads and the like)
  std::vector<std::string> emulator;  // the words before the executable, if any
  // A Windows program: it is stopped by Ctrl-C (SIGINT to the emulator) and ends with
  // STATUS_CONTROL_C_EXIT; it has no POSIX signals, file mode bits, descriptor limit or
  // sanitizers, and the tests that need them skip.
  bool windows = false;
  // The path the service shows as its own (in its usage text).
  std::string programName;
};
const Service& service();

// Skips a test of what a Windows service does not have (POSIX signals, file mode bits, a
// descriptor limit), saying so, when the service under test is a Windows one.
#define WSTEST_SKIP_FOR_WINDOWS(what) \
  if (::wstest::testing::service().windows) GTEST_SKIP() << "a Windows service has no " << (what)

// A connected TCP socket to an IPv4 or IPv6 literal, or -1.
int connectTcp(const std::string& host, std::uint16_t port);

// Whether `fd` has input (or its end) to read within `wait`.
bool waitReadable(int fd, std::chrono::milliseconds wait);

// A loopback TCP port that is free now, drawn at random from below the ephemeral range (the
// ports the system hands to clients), so that no test's client connection can take it before
// the server binds it. Another test may still draw the same one: ServerProcess, which every
// test that starts a listening service goes through, then draws again.
std::uint16_t freePort();

// Whether a service that ended with `exitStatus` and said `err` on standard error could not
// listen because its address was in use: the one failure a new port mends.
bool addressWasInUse(int exitStatus, const std::string& err);

// The log in `dir` (dir/log/websocket.log) as the service wrote it, across its rotations: the
// rotated files (websocket.log.YYYY-MM-DD.NNN) oldest first, then the live file. Files that
// are not regular files (a FIFO a test reads itself) are left out.
std::string logTextIn(const std::filesystem::path& dir);

// The sanitizer reports in a process's standard error ("ERROR: AddressSanitizer", ...), the
// first of them with what follows; empty when there is none.
std::string sanitizerReport(const std::string& err);

// How many threads of the process `pid` wait for events in epoll: io threads with nothing to do.
std::size_t threadsWaitingForEvents(pid_t pid);

// "exit status N", "killed by signal N (NAME)" for a wait status.
std::string describeWaitStatus(int waitStatus);

// Whether the service ended as a stop request `sig` ends it: by that signal re-raised, or, for a
// Windows service (which takes SIGINT from the emulator as Ctrl-C), with the status of a
// console program ended by Ctrl-C (STATUS_CONTROL_C_EXIT).
bool endedByStop(int waitStatus, int sig);

struct RunResult {
  int exitStatus = -1;  // -1 when killed by a signal or timed out
  std::string out;      // standard output
  std::string err;      // standard error
};

// Runs ws_server with `args` in `dir` to its end (or `timeout`, then kills it). A sanitizer
// report in its standard error fails the test.
RunResult runServer(const std::vector<std::string>& args, const std::filesystem::path& dir,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A started service: listens on host:port(), with a port the fixture draws (freePort), in its
// own temporary working directory. When the port was taken meanwhile, it starts again on
// another, in a fresh directory. When the object goes it stops the service with SIGTERM
// (so that LeakSanitizer runs; a Windows service with Ctrl-C), waits for it, and fails the
// test if the service had ended before (unless the test waited for that end with waitExit), if
// the stop did not end it, or if its standard error holds a sanitizer report.
class ServerProcess {
 public:
  struct Options {
    std::vector<std::string> args;  // extra flags; -addr host:<drawn port> comes first
    // The host part of -addr: an IP literal (IPv6 in brackets), a name, or empty for every
    // interface.
    std::string host = "127.0.0.1";
    // Called with the working directory before the process starts (test data, log files);
    // again, with a fresh directory, when the service must start on another port.
    std::function<void(const std::filesystem::path&)> prepare;
    // The executable; empty for the service's (service().server).
    std::filesystem::path executable;
    // Soft and hard limit of open descriptors the process starts with (through prlimit(1));
    // unset: this process's own.
    std::optional<unsigned> descriptorLimit;
    // The CPUs the process may run on, as taskset(1) takes them ("0-3"); empty: this
    // process's own.
    std::string cpus;
    // How many io threads serve (WSTEST_IO_THREADS; the fixture checks that the process runs
    // that many threads at least); and what only the test build of the service
    // (service().testServer) reads: the log file's line limit (WSTEST_LOG_MAXLINES) and the
    // bytes of input all connections together may hold (WSTEST_RECEIVE_BUDGET). 0 for the
    // service's own.
    unsigned ioThreads = 0;
    unsigned logMaxLines = 0;
    unsigned receiveBudget = 0;
  };
  ServerProcess();
  explicit ServerProcess(Options options);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  std::uint16_t port() const { return port_; }
  const std::filesystem::path& dir() const { return dir_->path(); }
  pid_t pid() const { return pid_; }

  // The log so far, across rotations (logTextIn).
  std::string logText() const;
  // log/websocket.log alone.
  std::string liveLogText() const;
  // Waits until the log holds `needle` (lines reach the file shortly after a request ends).
  bool waitForLog(std::string_view needle,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Waits until the log holds `needle` at least `count` times: a test that counts lines must
  // wait for the last of them, not the first.
  bool waitForLogCount(std::string_view needle, std::size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Standard output and error captured so far.
  std::string out() const;
  std::string err() const;
  // Waits for the process to end; its exit status (-1 for the end by a signal), or nullopt
  // on timeout. An end seen here is one the test expected.
  std::optional<int> waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // The wait status of the end seen by waitExit (for WIFSIGNALED and WTERMSIG).
  int waitStatus() const { return waitStatus_; }
  // What the destructor does, now: SIGTERM, wait, and the checks of the end. The working
  // directory stays until the object goes, so the test can read the log files as the service
  // left them, every queued line written.
  void stop();

 private:
  bool start(const Options& options);

  std::unique_ptr<TempDir> dir_;
  TempDir io_;  // standard output and error, kept out of the working directory
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool exited_ = false;
  int exitStatus_ = -1;
  int waitStatus_ = 0;
};

}  // namespace wstest::testing
