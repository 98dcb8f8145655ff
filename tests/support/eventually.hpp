#pragma once
// Waiting for a state that another thread or process reaches, instead of sleeping and hoping:
// the queue tests use it to know that a caller is parked or a stop has begun before they go on,
// the server tests to see the service's threads, files and lines get where they must.

#include <algorithm>
#include <chrono>
#include <thread>

namespace wstest::testing {

// Polls `reached` until it holds: at once, then after pauses that grow from 1 ms to 10 ms, so
// that a state reached at once is seen at once and a dear test (a directory read, a scan of
// /proc) does not take the machine from what it waits for. False only after `limit`: a state
// that is never reached is the fault; a slow machine merely takes longer.
template <typename Predicate>
bool eventually(Predicate reached,
                std::chrono::steady_clock::duration limit = std::chrono::minutes(1)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::chrono::milliseconds pause(1);
  while (!reached()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace wstest::testing
