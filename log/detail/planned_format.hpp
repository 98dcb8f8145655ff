#pragma once
// The format argument of the logging calls: the string checked at compile time against its
// arguments, with its field plan and, for the error level, the frame of the call that passed
// it. Installed with the public headers, whose templates take it; not for callers.

#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "call_chain.hpp"
#include "field_plan.hpp"

namespace wstest::log::detail {

// Text used as it stands, never interpreted as a format (log::Verbatim).
struct Verbatim {
  std::string_view text;
};

// A format string checked at compile time against its arguments, with its plan.
template <typename... T>
class PlannedFormat {
 public:
  template <typename S>
  requires std::is_convertible_v<const S&, fmt::string_view>
  consteval PlannedFormat(const S& s)
      : text_((static_cast<void>(fmt::format_string<T...>(s)), fmt::string_view(s))),
        plan_(planFields(std::string_view(text_.data(), text_.size()), sizeof...(T))) {}

  // A verbatim text, for a call without arguments: Info(Verbatim{text}) as Error(...) takes it.
  PlannedFormat(Verbatim v) requires(sizeof...(T) == 0)
      : text_(v.text.data(), v.text.size()), plan_{0, {}} {}

  fmt::string_view text() const { return text_; }
  const FieldPlan& plan() const { return plan_; }

 private:
  fmt::string_view text_;
  FieldPlan plan_;
};

// The same together with the frame of the call that passed it; or a verbatim text. (It holds
// the format rather than derive from it: clang 14 crashes generating the call that passes a
// derived one, made at compile time, by value.)
template <typename... T>
class LocatedFormat {
 public:
  template <typename S>
  requires std::is_convertible_v<const S&, fmt::string_view>
  consteval LocatedFormat(const S& s, const char* file = __builtin_FILE(),
                          int line = __builtin_LINE(), const char* function = __builtin_FUNCTION())
      : format_(s), caller_{file, line, function} {}

  LocatedFormat(Verbatim v, const char* file = __builtin_FILE(), int line = __builtin_LINE(),
                const char* function = __builtin_FUNCTION()) requires(sizeof...(T) == 0)
      : format_(v), caller_{file, line, function} {}

  fmt::string_view text() const { return format_.text(); }
  const FieldPlan& plan() const { return format_.plan(); }
  Frame caller() const { return caller_; }

 private:
  PlannedFormat<T...> format_;
  Frame caller_;
};

// The types the logging calls take, which leave the arguments to deduce T.
template <typename... T>
using FormatAt = LocatedFormat<std::type_identity_t<T>...>;
template <typename... T>
using Format = PlannedFormat<std::type_identity_t<T>...>;

}  // namespace wstest::log::detail
