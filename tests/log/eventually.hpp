#pragma once
// Waiting for a state that another thread reaches: the queue tests use it to know that a caller
// is parked or a stop has begun before they go on, instead of sleeping and hoping.

#include <chrono>
#include <thread>

namespace wstest::logtest {

// Polls `reached` until it holds. False only after a minute: a thread that never gets there
// hangs, which is the fault; a slow machine merely takes longer.
template <typename Predicate>
bool eventually(Predicate reached) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!reached()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace wstest::logtest
