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

// The calendar time of `t` in UTC, worked out here: it has no range to leave.
inline std::tm utcCalendar(std::time_t t) {
  using namespace std::chrono;
  const sys_seconds at{seconds{t}};
  const sys_days day = floor<days>(at);
  const year_month_day date{day};
  const auto second = (at - day).count();  // of the day
  std::tm tm{};
  tm.tm_year = static_cast<int>(date.year()) - 1900;
  tm.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
  tm.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
  tm.tm_hour = static_cast<int>(second / 3600);
  tm.tm_min = static_cast<int>(second / 60 % 60);
  tm.tm_sec = static_cast<int>(second % 60);
  tm.tm_wday = static_cast<int>(weekday{day}.c_encoding());
  tm.tm_yday = static_cast<int>((day - sys_days{date.year() / January / 1}).count());
  return tm;
}

// Local calendar time (follows TZ). Where the system cannot tell it, the time in UTC: a line's
// header, the day test and a rotated name always name a real day.
inline std::tm localTime(TimePoint t) {
  const std::time_t seconds = wholeSeconds(t);
  std::tm tm{};
  if (localCalendar(seconds, tm)) return tm;
  return utcCalendar(seconds);
}

}  // namespace wstest::log::detail
