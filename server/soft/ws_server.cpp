// The service's entry point: flags, log set-up, routes, serving, and the end on SIGINT or
// SIGTERM with every log line written. It owns the settings, the router and the upgrade
// settings, hands each handler what it needs, and alone decides the exit status.

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/resource.h>

#include <fmt/format.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "log/log.hpp"
#include "server/soft/flags.hpp"
#include "server/soft/http/listener.hpp"
#include "server/soft/http/router.hpp"
#include "server/soft/net/error_text.hpp"
#include "server/soft/net/receive_budget.hpp"
#include "server/soft/settings.hpp"
#include "server/soft/websocket/upgrade.hpp"
#include "server/soft/ws_handlers.hpp"

namespace wstest::server {
namespace {

const std::string version = "1.0";
constexpr std::int32_t logSkip = 4;  // names main in the Fatal line

// Console lines go out whole and at once, also into a pipe.
void println(std::FILE* to, std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), to);
  std::fputc('\n', to);
  std::fflush(to);
}

// A test build of the executable (WSTEST_TEST_BUILD, see server/soft/CMakeLists.txt) takes
// two of its fixed values from the environment: the io thread count (WSTEST_IO_THREADS), so
// that tests on a machine with few cores still serve on several threads, and the log file's
// line limit (WSTEST_LOG_MAXLINES), so that a test sees rotations after a few hundred
// requests. The shipped service reads neither.
std::optional<unsigned long> testSetting([[maybe_unused]] const char* name,
                                         [[maybe_unused]] unsigned long max) {
#ifdef WSTEST_TEST_BUILD
  if (const char* text = std::getenv(name)) {
    char* end = nullptr;
    const unsigned long n = std::strtoul(text, &end, 10);
    if (end != text && *end == '\0' && n <= max) return n;
  }
#endif
  return std::nullopt;
}

// Sets up the log file's logger; when its directory cannot be made, why.
TextResult<void> initLog() {
  const std::string fileName = "log/websocket.log";
  println(stdout, "log file: " + fileName);
  const std::string dir = fileName.substr(0, fileName.rfind('/'));
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);  // mode 0777, less the umask
  if (ec) {
    println(stdout, "create log dir error");
    return failure("mkdir " + dir + ": " + net::errnoText(ec.value()));
  }
  const std::string config = fmt::format(
      "{{\"level\":{},\"filename\":\"{}\",\"rotate\":{},\"maxlines\":{},\"maxsize\":{},"
      "\"daily\":{},\"maxdays\":{}}}",
      "1", fileName, true, testSetting("WSTEST_LOG_MAXLINES", 1000000).value_or(1000000),
      104857600, true, 7);
  println(stdout, "config: " + config);
  log::NewLogger(0, "file", config);  // ends the process when the file cannot be set up
  return {};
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

  const std::vector<std::string_view> args(argv + std::min(argc, 1), argv + argc);
  const TextResult<Settings> flags = parseFlags(argc > 0 ? argv[0] : "", args);
  if (!flags) {
    // In one piece, so nothing else on the terminal can come between its lines.
    std::fwrite(flags.error().text().data(), 1, flags.error().text().size(), stderr);
    return 2;
  }
  const Settings& settings = *flags;

  if (const TextResult<void> logged = initLog(); !logged) {
    println(stderr, logged.error().text());
    return 2;
  }

  println(stdout, "version  " + version);
  log::Info("version {}", version);

  net::ReceiveBudget budget;
  const websocket::Upgrader upgrader{.budget = budget, .checkOrigin = myCheckOrigin};
  http::Router mux;
  mux.handleFunc("/echo", [&](http::Exchange& ex) { return echo(ex, upgrader); });
  mux.handleFunc("/", [&](http::Exchange& ex) { return echo(ex, upgrader); });
  mux.handleFunc("/GetUserInfo",
                 [&](http::Exchange& ex) { return getUserInfo(ex, settings.testUserId); });
  mux.handleFunc("/WSGetUserInfo", [&](http::Exchange& ex) {
    return wsGetUserInfo(ex, upgrader, settings.testUserId);
  });

  println(stdout, "start websocket server, url: " + settings.addr);
  log::Info("start websocket server, url: {}", settings.addr);

  raiseDescriptorLimit();
  const TextResult<int> served =
      http::listenAndServe(settings.addr, std::cref(mux),
                           {.ioThreads = static_cast<unsigned>(
                                testSetting("WSTEST_IO_THREADS", 64).value_or(0)),
                            .stopSignals = {SIGINT, SIGTERM}});
  if (served) {
    log::CloseAll();
    endBy(*served);
  }
  // Said where the user looks too: the console keeps its start-up lines as they are.
  println(stderr, served.error().text());
  log::Fatal(logSkip, log::Verbatim{served.error().text()});
}
