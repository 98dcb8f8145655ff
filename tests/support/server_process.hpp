#pragma once
// Runs the real ws_server executable in a fresh temporary working directory.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "tests/support/temp_dir.hpp"

namespace wstest::testing {

// A connected TCP socket to an IPv4 or IPv6 literal, or -1.
int connectTcp(const std::string& host, std::uint16_t port);

// A free loopback TCP port (bound to port 0, read back, released).
std::uint16_t freePort();

struct RunResult {
  int exitStatus = -1;  // -1 when killed by a signal or timed out
  std::string out;      // standard output
  std::string err;      // standard error
};

// Runs ws_server with `args` in `dir` to its end (or `timeout`, then kills it).
RunResult runServer(const std::vector<std::string>& args, const std::filesystem::path& dir,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A started service: listens on 127.0.0.1:port() (unless `args` name another -addr), in its
// own temporary working directory; killed by its pid when the object goes.
class ServerProcess {
 public:
  struct Options {
    std::vector<std::string> args;  // extra flags; -addr 127.0.0.1:<free port> comes first
    // Called with the working directory before the process starts (test data, log files).
    std::function<void(const std::filesystem::path&)> prepare;
  };
  ServerProcess();
  explicit ServerProcess(Options options);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  std::uint16_t port() const { return port_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  pid_t pid() const { return pid_; }

  // Content of log/websocket.log now.
  std::string logText() const;
  // Waits until the log holds `needle` (lines reach the file shortly after a request ends).
  bool waitForLog(std::string_view needle,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Standard output and error captured so far.
  std::string out() const;
  std::string err() const;
  // Waits for the process to end by itself; its exit status, or nullopt on timeout.
  std::optional<int> waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  TempDir dir_;
  TempDir io_;  // standard output and error, kept out of the working directory
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool exited_ = false;
  int exitStatus_ = -1;
};

}  // namespace wstest::testing
