// The event loop of the io threads, on whichever loop the build serves on (io.hpp): its timers
// fire in the order of their deadlines however they were armed, moved and cancelled, and a loop
// asleep with nothing to do is woken from another thread by a post and by a stop.

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/soft/platform/io.hpp"
#include "tests/support/eventually.hpp"

namespace wstest::server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Loop, TimersFireInTheOrderOfTheirDeadlinesAndCancelledOnesAreAborted) {
  IoContext ioc;
  // Deadlines out of order, some timers moved and some cancelled after arming, so that timers
  // leave the middle of the loop's order as well as its front.
  const int deadlines[] = {70, 10, 50, 30, 90, 20, 80, 40, 60, 0};
  const Clock::time_point start = Clock::now();
  std::vector<std::unique_ptr<Timer>> timers;
  std::vector<int> fired;
  std::vector<int> aborted;
  for (int i = 0; i < 10; ++i) {
    timers.push_back(std::make_unique<Timer>(ioc.get_executor()));
    timers[i]->expires_at(start + std::chrono::milliseconds(deadlines[i]));
    timers[i]->async_wait(
        [i, &fired, &aborted](const error_code& ec) { (ec ? aborted : fired).push_back(i); });
  }
  timers[2]->cancel();                 // 50 ms: gone
  timers[7]->cancel();                 // 40 ms: gone
  timers[4]->expires_at(start + 5ms);  // 90 ms moved to 5 ms: its first wait aborted
  timers[4]->async_wait([&fired](const error_code& ec) {
    if (!ec) fired.push_back(40);
  });
  ioc.run();
  EXPECT_GE(Clock::now() - start, 80ms);
  const std::vector<int> inOrder = {9, 40, 1, 5, 3, 8, 0, 6};  // 0, 5, 10, 20, 30, 60, 70, 80 ms
  EXPECT_EQ(fired, inOrder);
  EXPECT_EQ(aborted, (std::vector<int>{2, 7, 4}));
}

TEST(Loop, APostOrAStopFromAnotherThreadWakesALoopWithNothingToDo) {
  IoContext ioc;
  std::atomic<int> ran{0};
  std::thread runner;
  {
    const WorkGuard running(ioc.get_executor());  // asleep, not out of work
    runner = std::thread([&] { ioc.run(); });
    std::this_thread::sleep_for(50ms);  // long asleep by now, on a quiet machine
    platform::post(ioc.get_executor(), [&] { ran = 1; });
    EXPECT_TRUE(wstest::testing::eventually([&] { return ran != 0; }))
        << "the post did not wake the loop";
    EXPECT_EQ(ran, 1);
    ioc.stop();
  }
  runner.join();  // a loop the stop did not wake would keep the test here until ctest's timeout
  EXPECT_TRUE(ioc.stopped());
}

TEST(Loop, RunReturnsOnceNothingIsLeftToWaitFor) {
  IoContext ioc;
  Timer timer(ioc.get_executor());
  int steps = 0;
  timer.expires_after(1ms);
  timer.async_wait([&](const error_code&) {
    ++steps;
    platform::post(ioc.get_executor(), [&] { ++steps; });
  });
  ioc.run();
  EXPECT_EQ(steps, 2);
  EXPECT_TRUE(ioc.stopped());
}

}  // namespace
}  // namespace wstest::server
