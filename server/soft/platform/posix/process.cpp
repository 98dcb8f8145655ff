#include "server/soft/platform/process.hpp"

#include <algorithm>
#include <atomic>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <thread>

#include <pthread.h>
#include <sys/resource.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace wstest::server::platform {

std::vector<std::string> commandLine(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void prepareProcess() {
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
#if defined(OPEN_MAX)
      // A system whose hard limit is unlimited may still refuse more than its own ceiling for
      // the soft one (macOS does).
      lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, OPEN_MAX);
      ::setrlimit(RLIMIT_NOFILE, &lim);
#endif
    }
  }
}

// SIGINT and SIGTERM are blocked in every thread and taken by one thread of their own, which
// waits for them in sigwait(): a request stays pending until that thread takes it, and no
// handler runs in whichever thread the system picks. (With a handler, the thread sanitizer's
// runtime lost a request now and then, and the service never stopped.) The block stays after
// the object ends, until endByStopRequest: a second Ctrl-C while the service closes its log
// waits for it.
struct StopRequests::State {
  sigset_t requests;
  std::atomic<bool> ending{false};  // the waiter is to return without a request
  std::thread waiter;
};

StopRequests::StopRequests(IoContext& ioc, std::function<void(int)> onStop)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  sigemptyset(&s.requests);
  sigaddset(&s.requests, SIGINT);
  sigaddset(&s.requests, SIGTERM);
  // Threads start with their creator's mask: the io threads, started after this, block the
  // requests too. So does the log's dispatcher, which blocks every such signal itself.
  ::pthread_sigmask(SIG_BLOCK, &s.requests, nullptr);
  s.waiter = std::thread([&s, &ioc, onStop = std::move(onStop)] {
    int request = 0;
    while (::sigwait(&s.requests, &request) != 0) {
    }
    if (s.ending.load()) return;
    platform::post(ioc.get_executor(), [onStop, request] { onStop(request); });
  });
}

StopRequests::~StopRequests() {
  // A waiter still waiting is woken by a request of its own, sent to it alone.
  state_->ending = true;
  ::pthread_kill(state_->waiter.native_handle(), SIGTERM);
  state_->waiter.join();
}

void endByStopRequest(int request) {
#if defined(__SANITIZE_ADDRESS__)
  // Death by a signal skips the leak check that a normal exit runs: run it now. A report
  // ends the process here with the sanitizer's exit status.
  __lsan_do_leak_check();
#endif
  std::signal(request, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, request);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);  // blocked since StopRequests
  std::raise(request);
  std::_Exit(128 + request);  // the signal is blocked somehow: end all the same
}

}  // namespace wstest::server::platform
