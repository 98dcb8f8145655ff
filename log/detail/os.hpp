#pragma once
// What the library asks of the operating system beside its files (fs.hpp): the local calendar,
// the standard streams and the end of the process. One implementation per platform:
// os_posix.cpp, os_windows.cpp.

#include <ctime>
#include <string_view>

namespace wstest::log::detail {

// The local calendar time of `t` (whole seconds since 1970), following the TZ environment
// variable where the platform reads it; false when the system cannot tell it (a time before
// 1970 on Windows, a year beyond its range).
bool localCalendar(std::time_t t, std::tm& out);

enum class Stream { out, err };

// Writes all of `bytes` to standard output or standard error as they are (no line-ending
// translation), in one write unless the system takes less. What cannot be written is lost: the
// callers have no one to tell.
void writeAll(Stream to, std::string_view bytes);

// Ends the process at once with `status`: no static destructors, no exit handlers, and nothing
// that could wait for a lock held by a thread the end stops. The library calls it once its
// own threads have ended (Fatal) or when they cannot matter (an abort at set-up).
[[noreturn]] void endProcess(int status);

}  // namespace wstest::log::detail
