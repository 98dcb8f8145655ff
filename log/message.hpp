#pragma once
// One message on its way from a logging call to the outputs.

#include <cstdint>
#include <string_view>

namespace wstest::log {

// The finished text of one logging call (level mark, caller annotation, formatted text) with
// the level and call-level skip it was logged with, as an output's writeBatch takes it: the
// queued record (logMsg), of whose text the queue holds its own copy and the outputs a view.
struct Message {
  std::string_view msg;
  std::int32_t skip = 0;
  std::int32_t level = 0;
};

}  // namespace wstest::log
