#pragma once
// The Logger's message queue together with its unbuffered stop signal.
//
// Many producers, one consumer (the dispatcher). Records reach the outputs one at a time, in
// the order they are taken, through a single writer role: whoever holds it gives one record
// (or one batch) to the outputs, and nobody else does meanwhile.
//
// Capacity 0 is a true hand-over: push returns only once its record has been taken, that is
// after the record before it went to every output. The producer does not wake the dispatcher
// for that: when the writer role is free it takes the role itself and gives its own record to
// the outputs, which keeps both guarantees and saves two thread wake-ups per record. When the
// role is held, the producer parks until it is free. On a machine with no free core (a
// developer's, running a build beside the service) a thread that must be scheduled before a
// record can move is what makes logging slow, and a spinning waiter burns the very core the
// holder needs; so nothing here spins, and the dispatcher thread is not on the path.
//
// With a buffer (capacity > 0) producers only copy their message in and return; the dispatcher
// takes everything queued at once and holds the writer role while it gives that batch to the
// outputs, and is woken only when it is parked.
//
// Every shared field is read and written under the one mutex, and each wait re-checks its
// predicate under it, but for the writer role at capacity 0: a line there would otherwise take
// the mutex twice (for the role and to give it back) beside the output's own lock, and after
// its write system call each of those costs the more. That role is one atomic flag,
// `delivering_`, which a producer takes by exchange and gives back by a store; `stopping_` is
// atomic too, so that the taker can see a stop without the mutex. Every one of these accesses
// is sequentially consistent, and each side stores before it loads: a producer takes the role,
// then reads `stopping_`; stop() sets `stopping_`, then reads the role; a waiter counts itself
// in `roleWaiting_`, then tries the role; the holder gives the role back, then reads
// `roleWaiting_`. So of two sides that meet, at least one sees the other's store: a stop never
// misses a delivery under way, and a waiter never parks unseen. The giver takes the mutex
// before it notifies, so a waiter between its check and its wait is parked before it is woken.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "log/detail/message_batch.hpp"

namespace wstest::log::detail {

// What a queue's callers are doing at one moment, for tests that must reach a state (a producer
// parked, the stop begun) without sleeping.
struct QueueState {
  int parkedProducers = 0;      // waiting for the writer role (capacity 0) or for room
  bool consumerParked = false;  // waiting for records or the stop signal
  bool writing = false;         // someone holds the writer role
  bool stopping = false;        // stop() has begun: no record is accepted any more
  bool stopTaken = false;       // the consumer has taken the stop signal
  std::size_t queued = 0;
};

class HandoffQueue {
 public:
  using Message = LoggerInterface::Message;

  explicit HandoffQueue(std::size_t capacity) : capacity_(capacity) {
    if (capacity_ > 0) pending_.reserve(capacity_ < 1024 ? capacity_ : 1024);
  }
  HandoffQueue(const HandoffQueue&) = delete;
  HandoffQueue& operator=(const HandoffQueue&) = delete;

  // Producer side. At capacity 0 waits for the writer role and runs `deliver(m)` itself, so
  // `m`'s text is never copied; otherwise waits for room and copies `m` into the queue. Returns
  // false, dropping the message, once the queue has been stopped. Inline in its caller, so
  // that a line's write at capacity 0 is a call less deep (see MuxWriter::Write).
  template <typename Deliver>
  [[gnu::always_inline]] bool push(const Message& m, Deliver&& deliver) {
    if (capacity_ == 0) {
      if (!takeRole()) return false;
      const RoleGuard release{*this};
      deliver(m);
      return true;
    }
    std::unique_lock lk(m_);
    while (pending_.size() >= capacity_ && !stopping_) wait(space_, spaceWaiters_, lk);
    if (stopping_) return false;
    pending_.add(m);
    const bool wake = consumerParked_;
    lk.unlock();
    if (wake) items_.notify_one();
    return true;
  }

  // Consumer side: waits for records or the stop signal. Takes the writer role and swaps every
  // queued record into `batch`, which must be empty (oldest first), returning true; the caller
  // gives them to the outputs, empties `batch` and calls done(). Or takes the stop signal and
  // returns false. The stop signal wins when both are there, so a stream of producers cannot
  // hold off Close.
  bool take(MessageBatch& batch) {
    std::unique_lock lk(m_);
    for (;;) {
      if (stopRequested_) {
        stopTaken_ = true;
        lk.unlock();
        stopped_.notify_all();
        return false;
      }
      if (!pending_.empty() && !writing_) break;
      consumerParked_ = true;
      items_.wait(lk);
      consumerParked_ = false;
    }
    batch.swap(pending_);
    writing_ = true;
    if (spaceWaiters_ > 0) space_.notify_all();
    return true;
  }

  // The consumer is through the batch that take() gave it.
  void done() {
    std::unique_lock lk(m_);
    releaseRole(lk);
  }

  // Hands the stop signal to the consumer and returns once it has taken it, which it does
  // only between batches, and once no producer is giving a record to the outputs. From then
  // on every push returns false at once, and producers still waiting give up.
  void stop() {
    std::unique_lock lk(m_);
    stopping_ = true;
    stopRequested_ = true;
    items_.notify_one();
    roleFree_.notify_all();
    space_.notify_all();
    roleWaiting_.fetch_add(1);
    stopped_.wait(lk, [this] { return stopTaken_ && !writing_ && !delivering_.load(); });
    roleWaiting_.fetch_sub(1);
  }

  // After stop: swaps the records still queued into `rest`, which must be empty (none at
  // capacity 0, where a record is never queued).
  void drain(MessageBatch& rest) {
    std::lock_guard lk(m_);
    rest.swap(pending_);
  }

  QueueState state() {
    std::lock_guard lk(m_);
    return {roleWaiters_ + spaceWaiters_, consumerParked_, writing_ || delivering_.load(),
            stopping_.load(), stopTaken_, pending_.size()};
  }

 private:
  // Parks on `cv` counted in `waiters`, so that the waking side notifies only when someone
  // waits. Callers re-check their predicate: wake-ups may be spurious.
  static void wait(std::condition_variable& cv, int& waiters, std::unique_lock<std::mutex>& lk) {
    ++waiters;
    cv.wait(lk);
    --waiters;
  }

  // The writer role at capacity 0, for a producer: at once when it is free, else parked until
  // it is. False, without the role, once the queue is stopping.
  bool takeRole() {
    if (!delivering_.exchange(true)) {
      if (!stopping_.load()) return true;
      giveRole();  // taken as the stop began: the stop waits for it
      return false;
    }
    std::unique_lock lk(m_);
    ++roleWaiters_;
    roleWaiting_.fetch_add(1);
    bool taken = false;
    while (!stopping_.load()) {
      if (!delivering_.exchange(true)) {
        taken = true;
        break;
      }
      roleFree_.wait(lk);
    }
    roleWaiting_.fetch_sub(1);
    --roleWaiters_;
    lk.unlock();
    if (taken && stopping_.load()) {
      giveRole();
      return false;
    }
    return taken;
  }

  void giveRole() {
    delivering_.store(false);
    if (roleWaiting_.load() == 0) return;
    std::unique_lock lk(m_);
    const bool producer = roleWaiters_ > 0;
    const bool closer = stopping_.load();
    lk.unlock();
    if (producer) roleFree_.notify_one();
    if (closer) stopped_.notify_all();
  }

  // Gives the writer role back on every way out of a producer's delivery.
  struct RoleGuard {
    HandoffQueue& q;
    ~RoleGuard() { q.giveRole(); }
  };

  // The dispatcher's role, given back; producers never wait for it (they queue).
  void releaseRole(std::unique_lock<std::mutex>& lk) {
    writing_ = false;
    const bool consumer = consumerParked_ && !pending_.empty();
    const bool closer = stopping_.load();
    lk.unlock();
    if (consumer) items_.notify_one();
    if (closer) stopped_.notify_all();
  }

  const std::size_t capacity_;

  std::mutex m_;
  MessageBatch pending_;  // at most capacity_ records
  bool writing_ = false;    // the dispatcher or Close gives records to the outputs: the role
  std::atomic<bool> delivering_{false};  // a producer at capacity 0 holds the writer role
  std::atomic<int> roleWaiting_{0};      // threads waiting for delivering_ to clear
  bool consumerParked_ = false;
  bool stopRequested_ = false;  // the stop signal, not yet taken by the consumer
  bool stopTaken_ = false;
  std::atomic<bool> stopping_{false};  // no record is accepted any more; set under m_
  int roleWaiters_ = 0;
  int spaceWaiters_ = 0;
  std::condition_variable roleFree_;  // producers at capacity 0 wait for the role
  std::condition_variable space_;     // producers of a buffered queue wait for room
  std::condition_variable items_;     // the consumer waits for records or the stop signal
  std::condition_variable stopped_;   // stop() waits for the consumer and the role
};

}  // namespace wstest::log::detail
