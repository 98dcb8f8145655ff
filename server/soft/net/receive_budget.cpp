#include "server/soft/net/receive_budget.hpp"

namespace wstest::server::net {

bool ReceiveBudget::take(std::size_t n) {
  // relaxed: the count is its own only data; no other memory is published through it.
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (n > limit_ - used) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

void ReceiveBudget::give(std::size_t n) {
  used_.fetch_sub(n, std::memory_order_relaxed);  // relaxed: see take
}

bool BudgetShare::resize(std::size_t bytes) {
  if (bytes > held_ && !budget_->take(bytes - held_)) return false;
  if (bytes < held_) budget_->give(held_ - bytes);
  held_ = bytes;
  return true;
}

}  // namespace wstest::server::net
