#include "server/soft/flags.hpp"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <unistd.h>

#include "server/soft/settings.hpp"

namespace wstest::server {
namespace {

struct StringFlag {
  std::string_view name;
  std::string* value;
  std::string_view defaultValue;
  std::string_view help;
};

// In name order, as the usage text lists them.
const std::vector<StringFlag>& flags() {
  static const std::vector<StringFlag> table = {
      {"addr", &addr, "127.0.0.1:30318", "http service address"},
      {"testId", &testUserId, "testUserId", "input test user id for app"},
  };
  return table;
}

const StringFlag* find(std::string_view name) {
  for (const StringFlag& f : flags()) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

FlagsResult complaint(std::string_view program, std::string line) {
  line += '\n';
  line += usage(program);
  return {FlagsResult::Outcome::error, std::move(line)};
}

}  // namespace

std::string usage(std::string_view program) {
  std::string text = "Usage of ";
  text += program;
  text += ":\n";
  for (const StringFlag& f : flags()) {
    text += "  -";
    text += f.name;
    text += " string\n    \t";
    text += f.help;
    text += " (default \"";
    text += f.defaultValue;
    text += "\")\n";
  }
  return text;
}

FlagsResult parseFlags(std::string_view program, std::span<const std::string_view> args) {
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // "-" alone is an argument, not a flag
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the flags
      dashes = 2;
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return complaint(program, "bad flag syntax: " + std::string(arg));
    }
    ++i;
    std::string_view value;
    bool hasValue = false;
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const StringFlag* flag = find(name);
    if (flag == nullptr) {
      if (name == "h" || name == "help") return {FlagsResult::Outcome::help, usage(program)};
      return complaint(program, "flag provided but not defined: -" + std::string(name));
    }
    if (!hasValue) {
      if (i == args.size()) {
        return complaint(program, "flag needs an argument: -" + std::string(name));
      }
      value = args[i++];
    }
    flag->value->assign(value);
  }
  return {};
}

void ParseCommandLine(int argc, char** argv) {
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const std::string_view program = argc > 0 ? argv[0] : "";
  const FlagsResult result = parseFlags(program, args);
  if (result.outcome == FlagsResult::Outcome::ok) return;
  // In one piece, so nothing else on the terminal can come between its lines.
  const std::string& text = result.diagnostics;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  std::exit(2);
}

}  // namespace wstest::server
