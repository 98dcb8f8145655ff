#include "server/soft/platform/process.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>

#include <boost/asio/post.hpp>

#include <fcntl.h>
#include <io.h>

#include <windows.h>

namespace wstest::server::platform {

// Windows sets no descriptor limit to raise, and no file size limit ends a process. The C
// runtime would write each line feed of the console lines as a carriage return and a line feed:
// the service's output is the same bytes on every platform.
void prepareProcess() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

// Console control events reach a handler that the system calls on a thread of its own; the
// handler is a plain function, so the one object that listens is found through this pointer.
struct StopRequests::State {
  boost::asio::io_context& ioc;
  std::function<void(int)> onStop;
  std::atomic<bool> asked{false};
};

namespace {

std::mutex listenerLock;                   // guards `listener`
StopRequests::State* listener = nullptr;  // the object that listens, if any

BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      break;
    default:
      return FALSE;
  }
  {
    std::lock_guard lk(listenerLock);
    if (listener == nullptr) return FALSE;  // the system's default: end the process
    // acq_rel: one request wins; nothing else is published through the flag.
    if (!listener->asked.exchange(true, std::memory_order_acq_rel)) {
      boost::asio::post(listener->ioc, [s = listener, event] { s->onStop(static_cast<int>(event)); });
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

StopRequests::StopRequests(boost::asio::io_context& ioc, std::function<void(int)> onStop)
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

// The status of a console program ended by Ctrl-C, whatever the event was.
void endByStopRequest(int) {
  std::fflush(nullptr);
  ::ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
}

}  // namespace wstest::server::platform
