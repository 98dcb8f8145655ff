// The service's entry point: flags, log set-up, routes, serving, and the end at the user's
// request (Ctrl-C and the like) with every log line written. It owns the settings, the router and
// the upgrade settings, hands each handler what it needs, and alone decides the exit status.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "log/file.hpp"
#include "log/log.hpp"
#include "server/soft/flags.hpp"
#include "server/soft/http/listener.hpp"
#include "server/soft/http/router.hpp"
#include "server/soft/net/receive_budget.hpp"
#include "server/soft/platform/error_text.hpp"
#include "server/soft/platform/process.hpp"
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

// A whole number from the environment, at most `max`; nothing when unset or anything else.
std::optional<unsigned long> environmentNumber(const char* name, unsigned long max) {
  if (const char* text = std::getenv(name)) {
    char* end = nullptr;
    const unsigned long n = std::strtoul(text, &end, 10);
    if (end != text && *end == '\0' && n <= max) return n;
  }
  return std::nullopt;
}

// How many io threads serve: WSTEST_IO_THREADS (1 to 64), so that a user on a machine of many
// cores, a bench or a test on a machine of few sets it; 0, unset or anything else leaves the
// listener's default.
unsigned ioThreadsSetting() {
  return static_cast<unsigned>(environmentNumber("WSTEST_IO_THREADS", 64).value_or(0));
}

// A test build of the executable (WSTEST_TEST_BUILD, see server/soft/CMakeLists.txt) takes
// two more of its fixed values from the environment: the log file's line limit
// (WSTEST_LOG_MAXLINES), so that a test sees rotations after a few hundred requests, and the
// receive budget in bytes (WSTEST_RECEIVE_BUDGET), so that a test reaches it with a few
// connections. The shipped service reads neither.
std::optional<unsigned long> testSetting([[maybe_unused]] const char* name,
                                         [[maybe_unused]] unsigned long max) {
#ifdef WSTEST_TEST_BUILD
  return environmentNumber(name, max);
#else
  return std::nullopt;
#endif
}

// The file writer's settings as the console shows them at start, in the writer's JSON form.
std::string configText(const log::FileWriterOptions& o) {
  return fmt::format(
      "{{\"level\":{},\"filename\":\"{}\",\"rotate\":{},\"maxlines\":{},\"maxsize\":{},"
      "\"daily\":{},\"maxdays\":{}}}",
      o.level, o.filename, o.rotate, o.maxlines, o.maxsize, o.daily, o.maxdays);
}

// Sets up the log file's logger. When it cannot, says why on standard error (nothing can be
// logged yet) and gives the exit status: 2 when the directory cannot be made, 1 when the file
// cannot be opened.
std::optional<int> initLog() {
  const std::string fileName = "log/websocket.log";
  println(stdout, "log file: " + fileName);
  const std::string dir = fileName.substr(0, fileName.rfind('/'));
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);  // mode 0777, less the umask
  // A file in the directory's place: one C++ runtime says "exists", another "not a directory";
  // the user reads the second, which says what is wrong.
  if (ec == std::errc::file_exists) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) {
    println(stdout, "create log dir error");
    println(stderr, "mkdir " + dir + ": " + platform::errnoText(ec.value()));
    return 2;
  }
  log::FileWriterOptions options;
  options.filename = fileName;
  options.maxlines =
      static_cast<std::int32_t>(testSetting("WSTEST_LOG_MAXLINES", 1000000).value_or(1000000));
  options.maxsize = 104857600;  // 100 MiB
  options.daily = true;
  options.maxdays = 7;
  options.rotate = true;
  options.level = log::DEBUG;
  println(stdout, "config: " + configText(options));
  // The output is opened here rather than by NewLogger, which would end the process through a
  // logger that has nowhere to write why.
  auto out = std::make_unique<log::FileLogWriter>();
  if (const log::Err err = out->Init(options)) {
    std::string why = err.text();  // "open log/websocket.log: Permission denied"
    while (!why.empty() && why.back() == '\n') why.pop_back();
    println(stderr, why);
    return 1;
  }
  log::NewLogger(0, "file", std::move(out));
  return std::nullopt;
}

}  // namespace
}  // namespace wstest::server

int main(int argc, char** argv) {
  using namespace wstest::server;
  namespace log = wstest::log;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  platform::prepareProcess();

  const std::vector<std::string> line = platform::commandLine(argc, argv);
  const std::vector<std::string_view> args(line.begin() + (line.empty() ? 0 : 1), line.end());
  const TextResult<Settings> flags = parseFlags(line.empty() ? "" : line.front(), args);
  if (!flags) {
    // In one piece, so nothing else on the terminal can come between its lines.
    std::fwrite(flags.error().text().data(), 1, flags.error().text().size(), stderr);
    return 2;
  }
  const Settings& settings = *flags;

  if (const std::optional<int> failed = initLog()) return *failed;

  println(stdout, "version  " + version);
  log::Info("version {}", version);

  net::ReceiveBudget budget(testSetting("WSTEST_RECEIVE_BUDGET", net::ReceiveBudget::kDefaultLimit)
                                .value_or(net::ReceiveBudget::kDefaultLimit));
  const websocket::Upgrader upgrader{.budget = budget, .checkOrigin = myCheckOrigin};
  http::Router router;
  router.handleFunc("/echo", [&](http::Exchange& ex) { return echo(ex, upgrader); });
  router.handleFunc("/", [&](http::Exchange& ex) { return echo(ex, upgrader); });
  router.handleFunc("/GetUserInfo",
                    [&](http::Exchange& ex) { return getUserInfo(ex, settings.testUserId); });
  router.handleFunc("/WSGetUserInfo", [&](http::Exchange& ex) {
    return wsGetUserInfo(ex, upgrader, settings.testUserId);
  });

  println(stdout, "start websocket server, url: " + settings.addr);
  log::Info("start websocket server, url: {}", settings.addr);

  const TextResult<int> served =
      http::listenAndServe(settings.addr, std::cref(router), budget,
                           {.ioThreads = ioThreadsSetting(), .stopOnRequest = true});
  if (served) {
    log::CloseAll();
    platform::endByStopRequest(*served);
  }
  // Said where the user looks too: the console keeps its start-up lines as they are.
  println(stderr, served.error().text());
  log::Fatal(logSkip, log::Verbatim{served.error().text()});
}
