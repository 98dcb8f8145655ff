// The service's entry point: flags, log set-up, routes, serving, and the end on SIGINT or
// SIGTERM with every log line written.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <sys/resource.h>

#include <fmt/format.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "log/log.hpp"
#include "server/soft/flags.hpp"
#include "server/soft/ws_handlers.hpp"
#include "server/soft/http/error_text.hpp"
#include "server/soft/http/listener.hpp"
#include "server/soft/http/router.hpp"
#include "server/soft/settings.hpp"

// The file's line limit. Only a test build of the executable sets another (see
// server/soft/CMakeLists.txt), so that rotations happen after a few hundred requests.
#ifndef WSTEST_LOG_MAXLINES
#define WSTEST_LOG_MAXLINES 1000000
#endif

namespace wstest::server {
namespace {

// Console lines go out whole and at once, also into a pipe.
void println(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void initLog() {
  const std::string fileName = "log/websocket.log";
  println("log file: " + fileName);
  const std::string dir = fileName.substr(0, fileName.rfind('/'));
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);  // mode 0777, less the umask
  if (ec) {
    println("create log dir error");
    const std::string err = "mkdir " + dir + ": " + errnoText(ec.value()) + "\n";
    std::fwrite(err.data(), 1, err.size(), stderr);
    std::_Exit(2);
  }
  const std::string config = fmt::format(
      "{{\"level\":{},\"filename\":\"{}\",\"rotate\":{},\"maxlines\":{},\"maxsize\":{},"
      "\"daily\":{},\"maxdays\":{}}}",
      "1", fileName, true, WSTEST_LOG_MAXLINES, 104857600, true, 7);
  println("config: " + config);
  log::NewLogger(0, "file", config);
}

// Each connection takes a descriptor, and the usual soft limit of 1024 would cap the service
// near a thousand connections whatever the memory: take all the system allows.
void raiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// Ends the process by `sig` with its default action, so that whoever started the service sees
// the same end as if it had not been caught.
[[noreturn]] void endBy(int sig) {
#if defined(__SANITIZE_ADDRESS__)
  // Death by a signal skips the leak check that a normal exit runs: run it now. A report
  // ends the process here with the sanitizer's exit status.
  __lsan_do_leak_check();
#endif
  std::signal(sig, SIG_DFL);
  std::raise(sig);
  std::_Exit(128 + sig);  // the signal is blocked somehow: end all the same
}

}  // namespace
}  // namespace wstest::server

int main(int argc, char** argv) {
  using namespace wstest::server;
  namespace log = wstest::log;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  // A file size limit must not end the service: a write past it then fails with EFBIG, and
  // the log writer loses that line as it would on a full disk.
  std::signal(SIGXFSZ, SIG_IGN);

  ParseCommandLine(argc, argv);
  initLog();

  println("version  " + version);
  log::Info("version {}", version);

  Router& mux = DefaultServeMux();
  mux.HandleFunc("/echo", echo);
  mux.HandleFunc("/", echo);
  mux.HandleFunc("/GetUserInfo", getUserInfo);
  mux.HandleFunc("/WSGetUserInfo", wsGetUserInfo);

  println("start websocket server, url: " + addr);
  log::Info("start websocket server, url: {}", addr);

  raiseDescriptorLimit();
  const Served served = ListenAndServe(addr, mux, {SIGINT, SIGTERM});
  if (served.signal != 0) {
    log::CloseAll();
    endBy(served.signal);
  }
  log::Fatal(logSkip, log::Verbatim{served.failure});
}
