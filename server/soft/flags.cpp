/*
 * Turns the command-line arguments into a Settings value, driven by one table that also produces
 * the usage text. The parser starts from default settings and overwrites a field per flag, so a
 * repeated flag keeps its last value; the first bad flag ends parsing with a failure that carries
 * the usage text.
 */
#include "server/soft/flags.hpp"

#include <array>

namespace wstest::server {
namespace {

struct StringFlag {
  std::string_view name;
  // Points to the Settings member the flag sets; the usage text reads the default through it too.
  std::string Settings::*value;
  std::string_view help;
};

// In name order, as the usage text lists them.
constexpr std::array<StringFlag, 2> kFlags{{
    {"addr", &Settings::addr, "http service address"},
    {"testId", &Settings::testUserId, "input test user id for app"},
}};

const StringFlag* find(std::string_view name) {
  for (const StringFlag& f : kFlags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

Failure complaint(std::string_view program, std::string line) {
  line += '\n';
  line += usage(program);
  return failure(std::move(line));
}

}  // namespace

std::string usage(std::string_view program) {
  const Settings defaults;
  std::string text = "Usage of ";
  text += program;
  text += ":\n";
  for (const StringFlag& f : kFlags) {
    text += "  -";
    text += f.name;
    text += " string\n    \t";
    text += f.help;
    text += " (default \"";
    text += defaults.*f.value;
    text += "\")\n";
  }
  return text;
}

TextResult<Settings> parseFlags(std::string_view program, std::span<const std::string_view> args) {
  Settings settings;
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
    // Steps past the flag itself, so that args[i] below is the argument after it.
    ++i;
    std::string_view value;
    bool hasValue = false;
    // Splits at the first '=': "-addr=a=b" gives "a=b", and "-addr=" gives an empty value without
    // taking the next argument.
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const StringFlag* flag = find(name);
    if (flag == nullptr) {
      if (name == "h" || name == "help") return failure(usage(program));
      return complaint(program, "flag provided but not defined: -" + std::string(name));
    }
    if (!hasValue) {
      if (i == args.size()) {
        return complaint(program, "flag needs an argument: -" + std::string(name));
      }
      // Taken whatever it looks like: "-addr -testId" sets addr to "-testId".
      value = args[i++];
    }
    (settings.*flag->value).assign(value);
  }
  return settings;
}

}  // namespace wstest::server
