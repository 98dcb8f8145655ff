#pragma once
// The text of a message, made in the calling thread: the level mark and the formatted text, by
// the format's field plan where it has one, and for the error level the caller annotation in
// front of it.

#include <cstddef>
#include <cstring>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "log/detail/call_chain.hpp"
#include "log/detail/field_plan.hpp"

namespace wstest::log::detail {

// Inline, forced so, in log.cpp, the one file that formats lines: see bench/README.md,
// "Formatting a line inline".

using FormatArg = fmt::basic_format_arg<fmt::format_context>;

// Appends `n` bytes by one copy, not through the buffer's own loop per piece: see
// bench/README.md, "Formatting a line inline".
[[gnu::always_inline]] inline void put(fmt::memory_buffer& out, const char* p, std::size_t n) {
  if (n == 0) return;  // an empty piece may have no address, which the copy may not be given
  const std::size_t at = out.size();
  out.resize(at + n);
  std::memcpy(out.data() + at, p, n);
}

// One bare field: integers and strings, what most messages carry, written here as fmt would
// write them; any other value (and a null string, which fmt refuses) through fmt's own "{}".
struct BareField {
  fmt::memory_buffer& out;
  const FormatArg& arg;

  template <typename V>
  void operator()(V v) {
    if constexpr (std::is_same_v<V, int> || std::is_same_v<V, unsigned> ||
                  std::is_same_v<V, long long> || std::is_same_v<V, unsigned long long>) {
      const fmt::format_int digits(v);
      put(out, digits.data(), digits.size());
    } else if constexpr (std::is_same_v<V, fmt::string_view>) {
      put(out, v.data(), v.size());
    } else if constexpr (std::is_same_v<V, const char*>) {
      if (v == nullptr) return viaFmt();
      put(out, v, std::strlen(v));
    } else {
      viaFmt();
    }
  }
  void viaFmt() { fmt::vformat_to(fmt::appender(out), "{}", fmt::format_args(&arg, 1)); }
};

// Each "{}" of the plan formatted alone, exactly as fmt formats a bare field of a whole string,
// the text around them copied as it stands.
[[gnu::always_inline]] inline void formatByPlan(fmt::string_view format, const FieldPlan& plan,
                                                fmt::format_args args, fmt::memory_buffer& out) {
  const char* from = format.data();
  for (int i = 0; i < plan.fields; ++i) {
    const char* field = format.data() + plan.at[static_cast<std::size_t>(i)];
    put(out, from, static_cast<std::size_t>(field - from));
    const FormatArg arg = args.get(i);
    fmt::visit_format_arg(BareField{out, arg}, arg);
    from = field + 2;
  }
  put(out, from, static_cast<std::size_t>(format.data() + format.size() - from));
}

// `mark` and the message formatted from `format` and `args` into `out`: by `plan` where there
// is one, else by fmt. A format error that the compile-time check cannot see (say, a negative
// dynamic width) keeps the message, unformatted, with fmt's reason after it.
[[gnu::always_inline]] inline void formatMessage(std::string_view mark, fmt::string_view format,
                                                 const FieldPlan& plan, fmt::format_args args,
                                                 fmt::memory_buffer& out) {
  put(out, mark.data(), mark.size());
  try {
    if (plan.fields == FieldPlan::kNone) {
      fmt::vformat_to(fmt::appender(out), format, args);
    } else {
      formatByPlan(format, plan, args, out);
    }
  } catch (const fmt::format_error& e) {
    // Only what the compile-time check cannot see gets here; the message is kept rather than
    // thrown at the caller.
    out.resize(mark.size());
    out.append(format);
    fmt::format_to(fmt::appender(out), " (format error: {})", e.what());
  }
}

// `msg` with the caller annotation of the frame `f` in front ("[file:line function()] "), into
// `out`: the file's last 20 bytes, after "...", when it is longer; "?" for a function unknown.
void annotate(const Frame& f, std::string_view msg, fmt::memory_buffer& out);

}  // namespace wstest::log::detail
