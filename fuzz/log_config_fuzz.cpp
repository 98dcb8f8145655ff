// The decoding of an output's JSON configuration (decodeConfig), with fuzzed text, into
// fields of every type: those of the file writer (string, 32- and 64-bit integers, booleans)
// and one more of each kind.
//
// Checked for every input, besides the absence of crashes and sanitizer reports:
//   - on an error no field changed, and the error says what is wrong ("configuration ...");
//   - on success each field holds the last non-null value the text gives under its key, in
//     any letter case; a field whose key is absent or null keeps its value;
//   - decoding is repeatable, and the decoded fields written back as JSON decode to the same
//     values into fresh fields.
//
//   ninja -C build-fuzz fuzz_log_config
//   cd build-fuzz/fuzz
//   ./fuzz_log_config -max_total_time=60 corpus-fuzz_log_config ../../fuzz/corpus/fuzz_log_config

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>

#include "log/detail/json_config.hpp"

namespace {

using wstest::log::Err;
using wstest::log::detail::ConfigField;
using wstest::log::detail::decodeConfig;
using Json = nlohmann::ordered_json;

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "configuration invariant broken: %s\n", what);
  std::abort();
}

// Start values no configuration is likely to give.
struct Fields {
  std::string filename = "unset.log";
  std::int32_t maxlines = -17;
  std::int32_t maxsize = -19;
  bool daily = false;
  std::int64_t maxdays = -23;
  bool rotate = true;
  std::int32_t level = -29;
  std::string name = "unset";
  std::int64_t other = -31;
  bool flag = true;

  auto tie() const {
    return std::tie(filename, maxlines, maxsize, daily, maxdays, rotate, level, name, other, flag);
  }
  friend bool operator==(const Fields& a, const Fields& b) { return a.tie() == b.tie(); }
};

// The file writer's keys, and one more field of each type.
constexpr std::size_t kFields = 10;
std::array<ConfigField, kFields> fieldsOf(Fields& f) {
  return {{
      {"filename", &f.filename},
      {"maxlines", &f.maxlines},
      {"maxsize", &f.maxsize},
      {"daily", &f.daily},
      {"maxdays", &f.maxdays},
      {"rotate", &f.rotate},
      {"level", &f.level},
      {"name", &f.name},
      {"other", &f.other},
      {"flag", &f.flag},
  }};
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The value the text gives a field: the last non-null one under its key in any letter case.
const Json* lastUnder(const Json& doc, std::string_view key) {
  const Json* found = nullptr;
  for (const auto& [k, v] : doc.items()) {
    if (equalFold(k, key) && !v.is_null()) found = &v;
  }
  return found;
}

template <typename T>
bool holds(const Json& v, const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v.is_string() && v.get<std::string>() == value;
  } else if constexpr (std::is_same_v<T, bool>) {
    return v.is_boolean() && v.get<bool>() == value;
  } else if (v.is_number_unsigned()) {
    return value >= 0 && v.get<std::uint64_t>() == static_cast<std::uint64_t>(value);
  } else {
    return v.is_number_integer() && v.get<std::int64_t>() == value;
  }
}

Json toJson(const Fields& f) {
  Json j = Json::object();
  j["filename"] = f.filename;
  j["MaxLines"] = f.maxlines;
  j["maxsize"] = f.maxsize;
  j["daily"] = f.daily;
  j["maxdays"] = f.maxdays;
  j["ROTATE"] = f.rotate;
  j["level"] = f.level;
  j["name"] = f.name;
  j["Other"] = f.other;
  j["flag"] = f.flag;
  return j;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Fields start;
  Fields f;
  const auto fields = fieldsOf(f);
  const Err err = decodeConfig(text, fields);
  if (err) {
    check(f == start, "no field changes when the text does not decode");
    check(err.text().starts_with("configuration"), "an error says it is about the configuration");
    Fields g;
    check(decodeConfig(text, fieldsOf(g)) == err && g == start, "an error is repeatable");
    return 0;
  }

  // The text decoded: it is JSON, and null or an object.
  Json doc;
  try {
    doc = Json::parse(text);
  } catch (const Json::exception&) {
    check(false, "a text that decodes is JSON");
  }
  check(doc.is_null() || doc.is_object(), "a text that decodes is null or an object");
  if (doc.is_null()) {
    check(f == start, "null changes nothing");
    return 0;
  }
  Fields fresh;
  const auto freshFields = fieldsOf(fresh);
  for (std::size_t i = 0; i < kFields; ++i) {
    const Json* given = lastUnder(doc, fields[i].key);
    const bool ok = std::visit(
        [&](auto* target) {
          using T = std::remove_pointer_t<decltype(target)>;
          return given != nullptr ? holds(*given, *target)
                                  : *target == *std::get<T*>(freshFields[i].target);
        },
        fields[i].target);
    check(ok, given != nullptr ? "a field takes the last value given under its key"
                               : "a field without a value in the text keeps its own");
  }

  Fields again;
  check(!decodeConfig(text, fieldsOf(again)) && again == f, "decoding is repeatable");
  Fields back;
  const std::string dumped = toJson(f).dump(-1, ' ', false, Json::error_handler_t::strict);
  const Err backErr = decodeConfig(dumped, fieldsOf(back));
  check(!backErr && back == f, "decoded fields written back decode the same");
  return 0;
}
