#pragma once
// Decoding of an output adapter's JSON configuration into its fields.
// Rules: the text must be one JSON object (or null, which changes nothing); keys match their
// field in any ASCII letter case, and of two keys naming the same field the later one wins;
// keys naming no field are ignored; a null value leaves its field as it is; integers must be
// written as whole numbers that fit the field. Fields change only when the whole text decodes.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "log/log.hpp"

namespace wstest::log::detail {

struct ConfigField {
  std::string_view key;  // in lower case; a key of the text matches it in any letter case
  std::variant<std::string*, std::int32_t*, std::int64_t*, bool*> target;
};

Err decodeConfig(std::string_view text, std::span<const ConfigField> fields);

}  // namespace wstest::log::detail
