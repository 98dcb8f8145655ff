#pragma once
// The Logger's message queue together with its unbuffered stop signal.
//
// Many producers, one consumer (the dispatcher). Capacity 0 is a true hand-over: push returns
// only once the consumer has taken the record. The mutex guards the records and the flags; the
// atomic words exist only so that a waiting side can spin briefly and then park (C++20 atomic
// wait) instead of paying two thread wake-ups per record, and so that a side notifies only when
// the other one is actually parked.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace wstest::log::detail {

class Waiter {
 public:
  // Spinning only pays when the other side runs at the same time on another core.
  static bool spinUseful() {
    static const bool useful = std::thread::hardware_concurrency() >= 2;
    return useful;
  }

  // Returns once `word` no longer holds `seen` (it may also return spuriously: callers re-check).
  // `spin`: the awaited change is expected within microseconds (a hand-over), so a bounded spin
  // first saves the futex round trip and the wake-up latency.
  static void await(const std::atomic<std::uint32_t>& word, std::uint32_t seen,
                    std::atomic<int>& parked, bool spin) {
    if (spin && spinUseful()) {
      // Longer than one write() of a log line, far shorter than a scheduler time slice.
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
      for (int i = 1;; ++i) {
        // relaxed: only a hint to stop spinning; the caller re-checks under the mutex.
        if (word.load(std::memory_order_relaxed) != seen) return;
        relax();
        if (i % 16 == 0 && std::chrono::steady_clock::now() >= until) break;
      }
    }
    // seq_cst with the notifier's bump-then-check of `parked` (Dekker): either we see the new
    // value, or the notifier sees us parked and wakes us.
    parked.fetch_add(1, std::memory_order_seq_cst);
    word.wait(seen, std::memory_order_seq_cst);
    // relaxed: an over-count only costs a spare notify.
    parked.fetch_sub(1, std::memory_order_relaxed);
  }

  // Call after changing `word` (seq_cst, see await).
  static void wake(std::atomic<std::uint32_t>& word, const std::atomic<int>& parked) {
    // seq_cst: pairs with await's increment of `parked`, see there.
    if (parked.load(std::memory_order_seq_cst) > 0) word.notify_all();
  }

 private:
  static void relax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }
};

template <typename T>
class HandoffQueue {
 public:
  explicit HandoffQueue(std::size_t capacity) : capacity_(capacity) {
    if (capacity_ > 0) pending_.reserve(std::min<std::size_t>(capacity_, 1024));
  }
  HandoffQueue(const HandoffQueue&) = delete;
  HandoffQueue& operator=(const HandoffQueue&) = delete;

  // Producer side. Waits for room, then (capacity 0) until the consumer took the record.
  // Returns false when the queue was drained for good: the record is dropped.
  bool push(T&& v) {
    std::uint64_t ticket = 0;
    {
      std::unique_lock lk(m_);
      while (!closed_ && pending_.size() >= std::max<std::size_t>(capacity_, 1)) {
        // relaxed: read under the mutex, which every bump of space_ is made under.
        const std::uint32_t seen = space_.load(std::memory_order_relaxed);
        lk.unlock();
        // A full buffer frees up only when the dispatcher is through its whole batch: no spin.
        Waiter::await(space_, seen, spaceParked_, capacity_ == 0);
        lk.lock();
      }
      if (closed_) return false;
      pending_.push_back(std::move(v));
      ticket = ++pushed_;
      // seq_cst: the bump side of Waiter's Dekker pair.
      items_.fetch_add(1, std::memory_order_seq_cst);
    }
    Waiter::wake(items_, itemsParked_);
    if (capacity_ > 0) return true;

    for (;;) {
      // relaxed: a stale value only means one more round through await.
      const std::uint32_t seen = space_.load(std::memory_order_relaxed);
      // acquire: pairs with the consumer's release; nothing is read after, but it keeps the
      // order "taken, then push returns" plain for readers and tools.
      if (taken_.load(std::memory_order_acquire) >= ticket) return true;
      if (closed_flag_.load(std::memory_order_acquire)) {
        std::lock_guard lk(m_);
        return taken_.load(std::memory_order_relaxed) >= ticket;
      }
      Waiter::await(space_, seen, spaceParked_, true);
    }
  }

  // Consumer side: waits for records or the stop signal. Moves every queued record into
  // `batch` (oldest first) and returns true, or takes the stop signal and returns false.
  // The stop signal wins when both are there, so a stream of producers cannot hold off Close.
  bool take(std::vector<T>& batch) {
    for (;;) {
      std::uint32_t seen = 0;
      {
        std::lock_guard lk(m_);
        if (stopRequested_) {
          stopRequested_ = false;
          // release: Close's wait for the hand-over reads nothing else, but stays ordered.
          stop_.store(2, std::memory_order_release);
          stop_.notify_all();
          return false;
        }
        if (!pending_.empty()) {
          batch.swap(pending_);
          // release: see push's acquire load of taken_.
          taken_.store(taken_.load(std::memory_order_relaxed) + batch.size(),
                       std::memory_order_release);
          // seq_cst: the bump side of Waiter's Dekker pair.
          space_.fetch_add(1, std::memory_order_seq_cst);
        } else {
          // relaxed: read under the mutex, which every bump of items_ is made under.
          seen = items_.load(std::memory_order_relaxed);
        }
      }
      if (!batch.empty()) {
        Waiter::wake(space_, spaceParked_);
        return true;
      }
      Waiter::await(items_, seen, itemsParked_, true);
    }
  }

  // Hands the stop signal to the consumer; returns once the consumer has taken it, which it
  // does only between batches.
  void stop() {
    {
      std::lock_guard lk(m_);
      stopRequested_ = true;
      // relaxed: ordered by the mutex against the consumer's reads; waited on below.
      stop_.store(1, std::memory_order_relaxed);
      // seq_cst: the bump side of Waiter's Dekker pair.
      items_.fetch_add(1, std::memory_order_seq_cst);
    }
    Waiter::wake(items_, itemsParked_);
    // acquire: pairs with the consumer's release store of 2.
    while (stop_.load(std::memory_order_acquire) != 2) stop_.wait(1, std::memory_order_acquire);
  }

  // After stop: the records still queued, oldest first (none at capacity 0, where a record
  // waiting for its hand-over was never taken). Producers from now on return false at once.
  std::vector<T> drain() {
    std::vector<T> rest;
    {
      std::lock_guard lk(m_);
      if (capacity_ > 0) rest.swap(pending_);
      pending_.clear();
      closed_ = true;
      // release: lets a producer spinning on its ticket see the close without the mutex.
      closed_flag_.store(true, std::memory_order_release);
      // seq_cst: the bump side of Waiter's Dekker pair.
      space_.fetch_add(1, std::memory_order_seq_cst);
    }
    Waiter::wake(space_, spaceParked_);
    return rest;
  }

 private:
  const std::size_t capacity_;

  std::mutex m_;
  std::vector<T> pending_;    // guarded by m_; at most max(capacity, 1) records
  std::uint64_t pushed_ = 0;  // guarded by m_
  bool stopRequested_ = false;
  bool closed_ = false;

  // Producers spin on these two, the consumer on items_: separate cache lines.
  alignas(64) std::atomic<std::uint64_t> taken_{0};  // written under m_; records taken so far
  std::atomic<std::uint32_t> space_{0};   // bumped under m_ when records are taken or on close
  std::atomic<bool> closed_flag_{false};  // copy of closed_ for lock-free readers
  alignas(64) std::atomic<std::uint32_t> items_{0};  // bumped under m_ for records or the stop
  std::atomic<std::uint32_t> stop_{0};               // 0 idle, 1 requested, 2 taken
  std::atomic<int> itemsParked_{0};
  std::atomic<int> spaceParked_{0};
};

}  // namespace wstest::log::detail
