#include "server/soft/platform/process.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>

#include <fcntl.h>
#include <io.h>

#include <windows.h>
#include <shellapi.h>

namespace wstest::server::platform {

namespace {

std::string utf8(const wchar_t* text) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.pop_back();  // the terminating NUL
  return out;
}

}  // namespace

// The system splits the UTF-16 line by the rules the C runtime follows for `argv`. A character
// that is no text at all (a lone surrogate) becomes U+FFFD.
std::vector<std::string> commandLine(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);  // out of memory
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) out.push_back(utf8(wide[i]));
  ::LocalFree(wide);
  return out;
}

// Windows sets no descriptor limit to raise, and no file size limit ends a process. The C
// runtime would write each line feed of the console lines as a carriage return and a line feed:
// the service's output is the same bytes on every platform.
void prepareProcess() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

// The affinity mask is of one processor group: a process whose threads run in several has
// none (the system gives 0) and may use every processor. A job's CPU rate is in hundredths of
// a percent of all the machine's processor cycles, a hard or a soft cap alike (a weighted rate
// caps nothing); with a minimum and a maximum rate, the maximum is the upper half of the value.
unsigned usableCpus() {
  const DWORD all = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  DWORD_PTR process = 0, system = 0;
  unsigned cpus = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system)) {
    for (; process != 0; process &= process - 1) ++cpus;
  }
  if (cpus == 0) cpus = static_cast<unsigned>(all);
  JOBOBJECT_CPU_RATE_CONTROL_INFORMATION rate{};
  constexpr DWORD kMinMaxRate = 0x10;  // JOB_OBJECT_CPU_RATE_CONTROL_MIN_MAX_RATE
  if (::QueryInformationJobObject(nullptr, JobObjectCpuRateControlInformation, &rate, sizeof rate,
                                  nullptr) &&
      (rate.ControlFlags & JOB_OBJECT_CPU_RATE_CONTROL_ENABLE) != 0 &&
      (rate.ControlFlags & JOB_OBJECT_CPU_RATE_CONTROL_WEIGHT_BASED) == 0) {
    const DWORD cap = (rate.ControlFlags & kMinMaxRate) != 0 ? rate.CpuRate >> 16 : rate.CpuRate;
    if (cap > 0 && cap < 10000) {
      const DWORD capped = (cap * all + 9999) / 10000;  // rounded up
      cpus = std::min(cpus, static_cast<unsigned>(capped));
    }
  }
  return std::max(1u, cpus);
}

// Console control events reach a handler that the system calls on a thread of its own; the
// handler is a plain function, so the one object that listens is found through this pointer.
struct StopRequests::State {
  IoContext& ioc;
  std::function<void(int)> onStop;
  std::atomic<bool> asked{false};
};

namespace {

std::mutex listenerLock;                  // guards `listener`
StopRequests::State* listener = nullptr;  // the object that listens, if any

BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: break;
    default: return FALSE;
  }
  {
    std::lock_guard lk(listenerLock);
    if (listener == nullptr) return FALSE;  // the system's default: end the process
    // acq_rel: one request wins; nothing else is published through the flag.
    if (!listener->asked.exchange(true, std::memory_order_acq_rel)) {
      platform::post(listener->ioc.get_executor(),
                     [s = listener, event] { s->onStop(static_cast<int>(event)); });
    }
  }
  // Closing the window, logging off or shutting down ends the process as soon as this handler
  // returns: wait here while the service writes its last lines and ends itself.
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    ::Sleep(INFINITE);
  }
  return TRUE;
}

}  // namespace

StopRequests::StopRequests(IoContext& ioc, std::function<void(int)> onStop)
    : state_(new State{ioc, std::move(onStop)}) {
  std::lock_guard lk(listenerLock);
  listener = state_.get();
  ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

StopRequests::~StopRequests() {
  std::lock_guard lk(listenerLock);
  ::SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  listener = nullptr;
}

// The status of a console program ended by Ctrl-C, whatever the event was. The serving and
// logging threads have ended by now; the process terminates itself rather than run its usual
// end (ExitProcess), which stops the threads still there (the console's handler waiting above)
// wherever they stand and then runs code that takes locks such a thread may hold.
void endByStopRequest(int) {
  std::fflush(nullptr);
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(STATUS_CONTROL_C_EXIT));
  ::ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));  // not reached
}

}  // namespace wstest::server::platform
