// The caller annotation of a message.

#include "log/detail/message_text.hpp"

namespace wstest::log::detail {
namespace {

constexpr std::size_t kMaxPath = 20;  // the most of a source path an annotation shows

}  // namespace

void annotate(const Frame& f, std::string_view msg, fmt::memory_buffer& out) {
  std::string_view file = f.file != nullptr ? f.file : "";
  const bool shortened = file.size() > kMaxPath;
  if (shortened) file = file.substr(file.size() - kMaxPath);
  const std::string_view function =
      f.function != nullptr && f.function[0] != '\0' ? f.function : "?";
  fmt::format_to(fmt::appender(out), "[{}{}:{} {}()] {}", shortened ? "..." : "", file, f.line,
                 function, msg);
}

}  // namespace wstest::log::detail
