#pragma once
// The plan of a format string's replacement fields, made at compile time (planFields); the
// logger formats by it (log.cpp). Installed with the public headers, whose templates make the
// plans; not for callers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace wstest::log::detail {

// Where the replacement fields of a format string lie, found at compile time when each one is
// a bare "{}" taking the next argument, as in nearly every logging call: the text between them
// is then copied as it stands and each argument formatted on its own, so that no call parses
// its format string again. A string of any other form (a width or precision, an argument
// index, an escaped brace, more than kMaxFields fields, an argument that no field takes) has
// no plan, and fmt formats it whole. A verbatim text is a plan of no fields.
struct FieldPlan {
  static constexpr int kMaxFields = 8;
  static constexpr int kNone = -1;
  int fields = kNone;
  std::array<std::uint16_t, kMaxFields> at{};  // where each "{}" begins
};

consteval FieldPlan planFields(std::string_view s, std::size_t args) {
  FieldPlan plan;
  int n = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '}') return {};
    if (s[i] != '{') continue;
    if (i + 1 == s.size() || s[i + 1] != '}' || n == FieldPlan::kMaxFields || i > 0xffff) {
      return {};
    }
    plan.at[static_cast<std::size_t>(n++)] = static_cast<std::uint16_t>(i++);
  }
  if (static_cast<std::size_t>(n) != args) return {};
  plan.fields = n;
  return plan;
}

}  // namespace wstest::log::detail
