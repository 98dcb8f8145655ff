// Decoding of an output's JSON configuration: parsing, key matching and the checks of each
// value against its field.

#include "log/detail/json_config.hpp"

#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace wstest::log::detail {

namespace {

using Json = nlohmann::ordered_json;  // document order decides which duplicate key wins

// Only the letters A to Z are folded, with no locale involved; any other byte, including those of
// UTF-8 sequences, must match exactly.
bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// What a value is, for an error text: numbers and booleans as written, other values by kind.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    default: return v.dump();
  }
}

template <typename Int>
Err notWhole(const Json& v, std::string_view key) {
  return Err(fmt::format("configuration: \"{}\" must be a whole number from {} to {}, not {}", key,
                         std::numeric_limits<Int>::min(), std::numeric_limits<Int>::max(),
                         describe(v)));
}

// Stores a number in `out` only after checking it against the range of Int, so `out` is untouched
// on error. For a 32-bit field 2147483647 passes and 2147483648 is refused.
template <typename Int>
Err toInt(const Json& v, std::string_view key, Int& out) {
  // This test must come first: the parser keeps non-negative integers as unsigned, and
  // is_number_integer() is true for those as well. Read as int64_t, 18446744073709551615 would
  // turn into -1 and pass the range check below.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
      return notWhole<Int>(v, key);
    out = static_cast<Int>(u);
    return {};
  }
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i < std::numeric_limits<Int>::min() || i > std::numeric_limits<Int>::max())
      return notWhole<Int>(v, key);
    out = static_cast<Int>(i);
    return {};
  }
  // Numbers written with a fraction or an exponent end here, even 1.0, as do strings, booleans,
  // arrays and objects.
  return notWhole<Int>(v, key);
}

// One decoded value, held until the whole text has been checked.
using Value = std::variant<std::string, std::int32_t, std::int64_t, bool>;

// The field's target serves only to pick the expected type; nothing is written through the pointer
// here, the result goes to `out`.
Err decodeValue(const Json& v, const ConfigField& field, Value& out) {
  return std::visit(
      [&](auto* target) -> Err {
        using T = std::remove_pointer_t<decltype(target)>;
        if constexpr (std::is_same_v<T, std::string>) {
          if (!v.is_string()) {
            return Err(fmt::format("configuration: \"{}\" must be a string, not {}", field.key,
                                   describe(v)));
          }
          out = v.get<std::string>();
        } else if constexpr (std::is_same_v<T, bool>) {
          if (!v.is_boolean()) {
            return Err(fmt::format("configuration: \"{}\" must be true or false, not {}", field.key,
                                   describe(v)));
          }
          out = v.get<bool>();
        } else {
          T n{};
          if (Err e = toInt(v, field.key, n)) return e;
          // `n` has exactly the target's type, so it selects the alternative that decodeConfig
          // later asks for with std::get.
          out = n;
        }
        return {};
      },
      field.target);
}

}  // namespace

// Works in two passes: the first decodes into `decoded`, the second writes the targets. An error
// in the first returns before any target has changed.
Err decodeConfig(std::string_view text, std::span<const ConfigField> fields) {
  Json doc;
  try {
    doc = Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    // The decoder's text names its own exception first ("[json.exception...] parse error at
    // line 1, column 1: "): keep what went wrong, and say where as a byte position.
    std::string_view what = e.what();
    if (const auto colon = what.find(": "); colon != std::string_view::npos) {
      what.remove_prefix(colon + 2);
    }
    return Err(fmt::format("configuration is not valid JSON at byte {}: {}", e.byte, what));
  } catch (const Json::exception& e) {
    return Err(fmt::format("configuration is not valid JSON: {}", e.what()));
  }
  if (doc.is_null()) return {};
  if (!doc.is_object()) {
    return Err(fmt::format("configuration must be a JSON object, not {}", describe(doc)));
  }

  // One slot per field, in the same order; a slot still empty after the first pass means its
  // target is left alone.
  std::vector<std::optional<Value>> decoded(fields.size());
  for (const auto& [key, value] : doc.items()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!equalFoldAscii(key, fields[i].key)) continue;
      // A null doesn't clear a value decoded earlier: {"level":3,"LEVEL":null} still gives 3.
      if (value.is_null()) break;
      Value v;
      if (Err e = decodeValue(value, fields[i], v)) return e;
      // Overwrites what an earlier spelling of the key left: {"Level":3,"level":7} gives 7.
      decoded[i] = std::move(v);
      break;
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!decoded[i]) continue;
    // std::get can't throw here, since decodeValue chose the alternative from this same target.
    std::visit(
        [&](auto* target) {
          *target = std::get<std::remove_pointer_t<decltype(target)>>(*decoded[i]);
        },
        fields[i].target);
  }
  return {};
}

}  // namespace wstest::log::detail
