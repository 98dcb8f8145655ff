// The library's own threads and the process's signals: which thread takes a signal meant for
// the whole process is the program's choice, so a thread the library starts blocks them all but
// those its own work raises.

#include <csignal>
#include <cstring>
#include <future>
#include <memory>
#include <string_view>
#include <utility>

#include <pthread.h>

#include <gtest/gtest.h>

#include "log/log.hpp"

namespace wstest::log {
namespace {

// The signal mask of the thread that writes to it: a logger's dispatcher, where a queue
// stands between the caller and the output.
class MaskProbe : public LoggerInterface {
 public:
  static std::promise<sigset_t>* seen;
  Err Init(std::string_view) override { return Err(); }
  Err WriteMsg(std::string_view, std::int32_t, std::int32_t) override {
    sigset_t mask;
    ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    if (seen != nullptr) std::exchange(seen, nullptr)->set_value(mask);
    return Err();
  }
  void Flush() override {}
  void Destroy() override {}
};
std::promise<sigset_t>* MaskProbe::seen = nullptr;

const bool kProbeRegistered = [] {
  Register("test-signal-mask", [] { return std::make_unique<MaskProbe>(); });
  return true;
}();

// The program's own thread takes every signal here (none is blocked), and the dispatcher is
// started from it: what the dispatcher blocks, the library blocked.
TEST(LibraryThreads, BlockTheProcessSignalsButThoseOfTheirOwnWork) {
  sigset_t none, before;
  sigemptyset(&none);
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &none, &before), 0);
  std::promise<sigset_t> seen;
  MaskProbe::seen = &seen;
  const std::unique_ptr<Logger> logger = makeLogger(16);
  ASSERT_FALSE(logger->SetLogger("test-signal-mask", "{}"));
  logger->Info("probe");
  const sigset_t dispatcher = seen.get_future().get();
  logger->Close();
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);

  struct Case {
    int signal;
    bool blocked;
  };
  for (const Case c :
       {Case{SIGINT, true}, Case{SIGTERM, true}, Case{SIGHUP, true}, Case{SIGQUIT, true},
        Case{SIGUSR1, true}, Case{SIGCHLD, true}, Case{SIGALRM, true}, Case{SIGSEGV, false},
        Case{SIGBUS, false}, Case{SIGFPE, false}, Case{SIGABRT, false}, Case{SIGPIPE, false},
        Case{SIGXFSZ, false}}) {
    EXPECT_EQ(sigismember(&dispatcher, c.signal) == 1, c.blocked) << strsignal(c.signal);
  }
}

}  // namespace
}  // namespace wstest::log
