#pragma once
// What the library asks of the operating system beside its files (fs.hpp): the local calendar,
// the standard streams, the library's own threads, parking a thread, and the end of the
// process. One implementation per platform: os_posix.cpp, os_windows.cpp.

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string_view>
#include <thread>

namespace wstest::log::detail {

// The local calendar time of `t` (whole seconds since 1970), following the TZ environment
// variable where the platform reads it; false when the system cannot tell it (a time before
// 1970 on Windows, a year beyond its range).
bool localCalendar(std::time_t t, std::tm& out);

enum class Stream { out, err };

// Writes all of `bytes` to standard output or standard error as they are (no line-ending
// translation), in one write unless the system takes less. What cannot be written is lost: the
// callers have no one to tell.
void writeStream(Stream to, std::string_view bytes);

// Starts a thread of the library's own (a dispatcher, a clean-up walk) running `body`. It takes
// none of the process's asynchronous signals (a stop request, a hang-up, a timer's): which of
// its threads take those is the program's choice. A program that blocks SIGTERM in its threads
// to wait for it in one of them would otherwise lose it to a dispatcher, and end by the
// signal's default action. The signals of the thread's own faults stay as they are. Throws
// std::system_error when no thread can be started.
std::thread startThread(std::function<void()> body);

// How many CPUs the process may run on now (its affinity), at least 1.
int usableCpus();

// Parks the calling thread while `word` holds `value`, without spinning; returns at once when
// it holds another value. It may also return for no reason: callers test their condition again.
void park(const std::atomic<std::uint32_t>& word, std::uint32_t value);
// Wakes one thread, or every thread, parked on `word`. The system keys parked threads by the
// word's address alone and never reads the word here, so a wake may come after its owner has
// seen the change and gone (a parked writer whose line was written returns, and its record on
// the stack with it): at worst another thread parked at that address wakes for no reason,
// which every caller of park() allows for.
void wakeOne(const std::atomic<std::uint32_t>& word);
void wakeAll(const std::atomic<std::uint32_t>& word);

// Ends the process at once with `status`: no static destructors, no exit handlers, and nothing
// that could wait for a lock held by a thread the end stops. The library calls it once its
// own threads have ended (Fatal) or when they cannot matter (an abort at set-up).
[[noreturn]] void endProcess(int status);

}  // namespace wstest::log::detail
