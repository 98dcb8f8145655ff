// The service's entry point: flags, log set-up, routes, serving.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "log/log.hpp"
#include "server/soft/flags.hpp"
#include "server/soft/ws_handlers.hpp"
#include "server/soft/http/error_text.hpp"
#include "server/soft/http/listener.hpp"
#include "server/soft/http/router.hpp"
#include "server/soft/settings.hpp"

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
      "1", fileName, true, 1000000, 104857600, true, 7);
  println("config: " + config);
  log::NewLogger(0, "file", config);
}

}  // namespace
}  // namespace wstest::server

int main(int argc, char** argv) {
  using namespace wstest::server;
  namespace log = wstest::log;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);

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

  const std::string err = ListenAndServe(addr, mux);
  log::Fatal(logSkip, log::Verbatim{err});
}
