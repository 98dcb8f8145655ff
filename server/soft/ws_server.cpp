// The service's entry point: flags, log set-up, routes, serving.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "log/log.hpp"
#include "server/soft/error_text.hpp"
#include "server/soft/flags.hpp"
#include "server/soft/handlers.hpp"
#include "server/soft/router.hpp"
#include "server/soft/settings.hpp"

namespace wstest::server {
namespace {

// Console lines go out whole and at once, also into a pipe.
void println(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Creates `dir` and its missing parents with `mode`; an existing directory is no error.
// The error text names the failing step in Go's words ("mkdir log: not a directory").
std::string mkdirAll(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return "mkdir " + dir + ": " + errnoText(ENOTDIR);
  }
  std::string::size_type end = dir.size();
  while (end > 1 && dir[end - 1] == '/') --end;
  const auto slash = dir.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    if (std::string err = mkdirAll(dir.substr(0, slash), mode); !err.empty()) return err;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    const int e = errno;
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return "mkdir " + dir + ": " + errnoText(e);
  }
  return {};
}

void initLog() {
  const std::string fileName = "log/websocket.log";
  println("log file: " + fileName);
  const std::string dir = fileName.substr(0, fileName.rfind('/'));
  if (std::string err = mkdirAll(dir, 0777); !err.empty()) {
    println("create log dir error");
    err += '\n';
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
