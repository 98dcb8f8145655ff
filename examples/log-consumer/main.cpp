// Logs through the installed library to the console and to a rotated file, then reads the files
// back and checks that every line arrived, whole and in order.
//
//   log_consumer DIR    DIR must not exist yet; the log files are written into it
//
// Exit status 0 when the files hold what was logged, 1 (with the reason on stderr) otherwise.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <wstest/log/file.hpp>
#include <wstest/log/log.hpp>

namespace fs = std::filesystem;

namespace {

constexpr int kMaxLines = 10;  // the file output rotates after this many lines
constexpr int kInfoLines = 25;

int fail(const std::string& why) {
  std::fprintf(stderr, "log_consumer: %s\n", why.c_str());
  return 1;
}

std::vector<std::string> readLines(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  namespace log = wstest::log;
  if (argc != 2) return fail("usage: log_consumer DIR (a directory that does not exist yet)");
  const fs::path dir = argv[1];
  std::error_code ec;
  if (!fs::create_directory(dir, ec)) {
    return fail(dir.string() + ": cannot create it" + (ec ? ": " + ec.message() : ": it exists"));
  }
  const fs::path file = dir / "app.log";

  // --- The library's use, as in the README.
  // A file output with rotation, configured by its typed options, and a console output,
  // configured by a JSON text (level 2 is log::INFO): the two forms of NewLogger. Each call
  // starts one logger with its own dispatcher thread; the logging functions (Info, ErrorExt,
  // ...) write through all of them. A capacity of 1000 lets callers run ahead of the dispatcher
  // by that many lines.
  log::NewLogger(1000, log::FileWriterOptions{.filename = file.string(),
                                              .maxlines = kMaxLines,
                                              .maxsize = 100 << 20,
                                              .level = log::INFO});
  log::NewLogger(1000, "console", R"({"level":2})");

  for (int i = 1; i <= kInfoLines; ++i) log::Info("request {} of {} served", i, kInfoLines);
  // Errors carry the position and function of the call: "[...main.cpp:LINE main()] [E] ...".
  log::ErrorExt("cannot read {}: {}", "settings.json", "no such file");

  // Before the program ends: each logger writes what is still queued, then closes its output.
  log::CloseAll();
  // --- End of the library's use.

  // The live file and the rotated ones (app.log.YYYY-MM-DD.NNN), oldest first.
  std::vector<fs::path> rotated;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with("app.log.")) rotated.push_back(entry.path());
  }
  std::sort(rotated.begin(), rotated.end());
  if (rotated.empty()) return fail("no rotated file beside " + file.string());
  const std::regex rotatedName(R"(app\.log\.\d{4}-\d\d-\d\d\.\d{3})");
  std::vector<std::string> all;
  for (const fs::path& p : rotated) {
    if (!std::regex_match(p.filename().string(), rotatedName)) {
      return fail("unexpected rotated file name " + p.string());
    }
    const std::vector<std::string> lines = readLines(p);
    if (lines.empty() || lines.size() > static_cast<std::size_t>(kMaxLines)) {
      return fail(p.string() + " holds " + std::to_string(lines.size()) + " lines, not 1 to " +
                  std::to_string(kMaxLines));
    }
    all.insert(all.end(), lines.begin(), lines.end());
  }
  const std::vector<std::string> live = readLines(file);
  all.insert(all.end(), live.begin(), live.end());

  // Every line: "YYYY/MM/DD HH:MM:SS " in local time, then the message.
  std::vector<std::string> want;
  for (int i = 1; i <= kInfoLines; ++i) {
    want.push_back("[I] request " + std::to_string(i) + " of " + std::to_string(kInfoLines) +
                   " served");
  }
  if (all.size() != want.size() + 1) {
    return fail("the files hold " + std::to_string(all.size()) + " lines, not " +
                std::to_string(want.size() + 1));
  }
  const std::regex header(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*)");
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (!std::regex_match(all[i], header)) return fail("line without time header: " + all[i]);
    if (i < want.size() && all[i].substr(20) != want[i]) {
      return fail("line " + std::to_string(i + 1) + " is \"" + all[i] + "\", not \"" + want[i] +
                  "\"");
    }
  }
  const std::regex errorLine(
      R"(\[[^\]]*main\.cpp:\d+ main\(\)\] \[E\] cannot read settings\.json: no such file)");
  if (!std::regex_match(all.back().substr(20), errorLine)) {
    return fail("last line is \"" + all.back() + "\", not the annotated error");
  }
  std::printf("log_consumer: ok, %zu lines in %s and %zu rotated file(s)\n", all.size(),
              file.string().c_str(), rotated.size());
  return 0;
}
