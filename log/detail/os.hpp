#pragma once
// What the library asks of the operating system beside its files (fs.hpp): the local calendar
// and the standard streams. One implementation per platform: os_posix.cpp, os_windows.cpp.

#include <ctime>
#include <string_view>

namespace wstest::log::detail {

// The local calendar time of `t` (whole seconds since 1970), following the TZ environment
// variable where the platform reads it.
std::tm localCalendar(std::time_t t);

enum class Stream { out, err };

// Writes all of `bytes` to standard output or standard error as they are (no line-ending
// translation), in one write unless the system takes less. What cannot be written is lost: the
// callers have no one to tell.
void writeAll(Stream to, std::string_view bytes);

}  // namespace wstest::log::detail
