#pragma once
// The bytes of client input that all connections together may hold while their requests and
// messages arrive. Each connection has a limit of its own, but a thousand clients sending large
// messages at once would still take the machine's memory: a connection whose growth would pass
// the budget is refused like one over its own limit.

#include <atomic>
#include <cstddef>

namespace wstest::server::net {

// Shared by every io thread: take() and give() may run concurrently.
class ReceiveBudget {
 public:
  static constexpr std::size_t kDefaultLimit = std::size_t{1} << 30;  // 1 GiB

  explicit ReceiveBudget(std::size_t limit = kDefaultLimit) : limit_(limit) {}
  ReceiveBudget(const ReceiveBudget&) = delete;
  ReceiveBudget& operator=(const ReceiveBudget&) = delete;

  // Takes `n` bytes of the budget; false, taking nothing, when they are not left.
  bool take(std::size_t n);
  void give(std::size_t n);

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

// What one connection holds of the budget for the input it keeps, given back when the share
// ends. Used by one thread at a time, like the connection that owns it.
class BudgetShare {
 public:
  explicit BudgetShare(ReceiveBudget& budget) : budget_(&budget) {}
  ~BudgetShare() { resize(0); }
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;

  // Makes the share `bytes`: takes what it lacks, or gives back what it holds beyond them.
  // False, changing nothing, when the budget has not that much left.
  bool resize(std::size_t bytes);

 private:
  ReceiveBudget* budget_;
  std::size_t held_ = 0;
};

}  // namespace wstest::server::net
