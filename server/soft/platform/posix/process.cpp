#include "server/soft/platform/process.hpp"

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdlib>

#include <sys/resource.h>

#include <boost/asio/signal_set.hpp>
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

struct StopRequests::State {
  explicit State(boost::asio::io_context& ioc) : signals(ioc, SIGINT, SIGTERM) {}
  boost::asio::signal_set signals;
};

StopRequests::StopRequests(boost::asio::io_context& ioc, std::function<void(int)> onStop)
    : state_(std::make_unique<State>(ioc)) {
  state_->signals.async_wait(
      [onStop = std::move(onStop)](const boost::system::error_code& ec, int sig) {
        if (!ec) onStop(sig);
      });
}

StopRequests::~StopRequests() = default;

void endByStopRequest(int request) {
#if defined(__SANITIZE_ADDRESS__)
  // Death by a signal skips the leak check that a normal exit runs: run it now. A report
  // ends the process here with the sanitizer's exit status.
  __lsan_do_leak_check();
#endif
  std::signal(request, SIG_DFL);
  std::raise(request);
  std::_Exit(128 + request);  // the signal is blocked somehow: end all the same
}

}  // namespace wstest::server::platform
