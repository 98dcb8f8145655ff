// The command-line parser: parseFlags on fuzzed argument vectors. The input is split at NUL
// bytes: the first piece is the program path shown in the usage text, the others the
// arguments.
//
// Checked for every input, besides the absence of crashes and sanitizer reports:
//   - what goes to standard error when parsing gives no settings is the usage text alone for a
//     help request, or one complaint of a known kind followed by the usage text;
//   - the usage text names the program and every flag;
//   - a complaint names what the arguments hold: the malformed argument, the unknown flag's
//     name as written, or the last argument for a flag that lacks its value;
//   - after a success each setting is its default or a value given in the arguments, and
//     giving the settings back as "-addr=..." "-testId=..." yields the same settings;
//   - parsing is repeatable: the same arguments give the same outcome, text and settings.
//
//   ninja -C build-fuzz fuzz_flags
//   cd build-fuzz/fuzz
//   ./fuzz_flags -max_total_time=60 corpus-fuzz_flags ../../fuzz/corpus/fuzz_flags

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "server/soft/flags.hpp"

namespace {

namespace srv = wstest::server;

constexpr std::string_view kDefaultAddr = "127.0.0.1:30318";
constexpr std::string_view kDefaultTestId = "testUserId";

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "flags invariant broken: %s\n", what);
  std::abort();
}

// What one parse gave: the settings, or what goes to standard error.
struct Run {
  bool ok = false;
  std::string addr;
  std::string testId;
  std::string diagnostics;
  friend bool operator==(const Run&, const Run&) = default;
};

Run parse(std::string_view program, const std::vector<std::string_view>& args) {
  const srv::TextResult<srv::Settings> r = srv::parseFlags(program, args);
  if (!r) return Run{false, {}, {}, r.error().text()};
  return Run{true, r->addr, r->testUserId, {}};
}

bool given(std::string_view value, const std::vector<std::string_view>& args) {
  for (const std::string_view a : args) {
    if (a == value) return true;
    if (const auto eq = a.find('='); eq != std::string_view::npos && a.substr(eq + 1) == value) {
      return true;
    }
  }
  return false;
}

// An argument that writes the flag `name` in one of its forms.
bool written(std::string_view name, const std::vector<std::string_view>& args, bool withValue) {
  for (const std::string_view a : args) {
    for (const std::string_view dashes : {"-", "--"}) {
      const std::string flag = std::string(dashes) + std::string(name);
      if (a == flag || (withValue && a.starts_with(flag + "="))) return true;
    }
  }
  return false;
}

void checkUsage(std::string_view program, const std::string& usage) {
  check(usage.starts_with("Usage of " + std::string(program) + ":\n"), "usage names the program");
  check(usage.find("\n  -addr string\n") != std::string::npos &&
            usage.find("\n  -testId string\n") != std::string::npos,
        "usage lists every flag");
  check(usage.ends_with("\")\n"), "usage ends with a flag's default");
}

void checkComplaint(std::string_view line, const std::vector<std::string_view>& args) {
  constexpr std::string_view kSyntax = "bad flag syntax: ";
  constexpr std::string_view kUnknown = "flag provided but not defined: -";
  constexpr std::string_view kNoValue = "flag needs an argument: -";
  if (line.starts_with(kSyntax)) {
    const std::string_view arg = line.substr(kSyntax.size());
    bool found = false;
    for (const std::string_view a : args) found = found || a == arg;
    check(found && arg.starts_with("-"), "a syntax complaint quotes the argument");
  } else if (line.starts_with(kUnknown)) {
    const std::string_view name = line.substr(kUnknown.size());
    check(written(name, args, true), "an unknown flag is quoted by its name");
    check(name != "addr" && name != "testId" && name != "h" && name != "help",
          "a known flag or a help request is no unknown flag");
  } else if (line.starts_with(kNoValue)) {
    const std::string_view name = line.substr(kNoValue.size());
    check(!args.empty() &&
              (args.back() == "-" + std::string(name) || args.back() == "--" + std::string(name)),
          "only the last argument can lack its value");
    check(name == "addr" || name == "testId", "only a known flag needs a value");
  } else {
    check(false, "a complaint is of a known kind");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    const std::size_t nul = input.find('\0', start);
    pieces.push_back(input.substr(start, nul == std::string_view::npos ? nul : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  const std::string_view program = pieces.front();
  const std::vector<std::string_view> args(pieces.begin() + 1, pieces.end());

  const Run run = parse(program, args);
  const std::string usage = srv::usage(program);
  checkUsage(program, usage);
  const std::string& text = run.diagnostics;
  if (run.ok) {
    check(run.addr == kDefaultAddr || given(run.addr, args), "-addr comes from the arguments");
    check(run.testId == kDefaultTestId || given(run.testId, args),
          "-testId comes from the arguments");
    const std::string a = "-addr=" + run.addr;
    const std::string t = "--testId=" + run.testId;
    const Run back = parse(program, {a, t});
    check(back.ok && back.addr == run.addr && back.testId == run.testId,
          "settings given back in the = form come back the same");
  } else if (text == usage) {
    check(written("h", args, false) || written("help", args, false) || written("h", args, true) ||
              written("help", args, true),
          "the usage alone is asked for by -h or -help");
  } else {
    check(text.size() > usage.size() && text.ends_with("\n" + usage),
          "a complaint ends with the usage text");
    checkComplaint(std::string_view(text).substr(0, text.size() - usage.size() - 1), args);
  }

  check(parse(program, args) == run, "parsing is repeatable");
  return 0;
}
