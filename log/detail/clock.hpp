#pragma once
// The time source of the file writer: its log headers, opening day, rotated names and the
// clean-up's age test all read it, so a test that sets it controls every date the writer sees.

#include <chrono>
#include <ctime>
#include <functional>

#include "log/detail/os.hpp"

namespace wstest::log::detail {

using TimePoint = std::chrono::system_clock::time_point;
using Clock = std::function<TimePoint()>;

inline TimePoint systemNow() { return std::chrono::system_clock::now(); }

// Whole seconds since 1970, rounded towards the past (also before 1970).
inline std::time_t wholeSeconds(TimePoint t) {
  return static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
}

// Local calendar time (follows TZ).
inline std::tm localTime(TimePoint t) { return localCalendar(wholeSeconds(t)); }

}  // namespace wstest::log::detail
