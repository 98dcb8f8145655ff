// The buffered logger's queue: claiming and publishing a slot, taking and freeing a batch, the
// stop and the drain.

#include "log/detail/batch_queue.hpp"

#include <algorithm>

#include "log/detail/os.hpp"

namespace wstest::log::detail {
namespace {
// A slot's text keeps its room for the next record, unless a rare huge message grew it.
constexpr std::size_t kKeptText = 4096;
}  // namespace

BatchQueue::BatchQueue(std::size_t capacity) : capacity_(capacity) {
  if (capacity_ == 0) return;
  slots_ = std::make_unique<Slot[]>(2 * capacity_);
}

BatchQueue::~BatchQueue() = default;

bool BatchQueue::push(const Message& m) {
  if (capacity_ == 0) return false;
  const std::uint64_t p = tail_.fetch_add(1, std::memory_order_relaxed);
  if ((p & kClosed) != 0) return false;
  if (!accepted(p)) waitForRoom(p);
  Slot& s = slot(p);
  // The position is claimed: it is published on every way out, or the consumer would wait for
  // it for ever.
  struct Publish {
    BatchQueue& q;
    Slot& s;
    std::uint64_t p;
    ~Publish() {
      s.seq.store(p + 1, std::memory_order_release);
      std::atomic_thread_fence(std::memory_order_seq_cst);
      if (q.consumerParked_.load(std::memory_order_relaxed) != 0) q.wakeConsumer();
    }
  } publish{*this, s, p};
  s.skip = m.skip;
  s.level = m.level;
  s.lost = true;
  s.text.assign(m.msg.data(), m.msg.size());
  s.lost = false;
  return true;
}

void BatchQueue::waitForRoom(std::uint64_t position) {
  roomWaiters_.fetch_add(1, std::memory_order_seq_cst);
  for (;;) {
    // Read before the test: a batch taken after this reading changes it, and the park returns.
    const std::uint32_t taking = taking_.load(std::memory_order_seq_cst);
    if (accepted(position)) break;
    park(taking_, taking);
  }
  roomWaiters_.fetch_sub(1, std::memory_order_relaxed);
}

bool BatchQueue::collect(std::vector<Message>& batch, std::uint64_t end) {
  batch.clear();
  const std::uint64_t from = head_.load(std::memory_order_relaxed);
  const std::uint64_t limit = std::min(end, from + capacity_);
  std::uint64_t at = from;
  for (; at < limit; ++at) {
    Slot& s = slot(at);
    if (s.seq.load(std::memory_order_acquire) != at + 1) break;
    if (!s.lost) batch.push_back(Message{s.text, s.skip, s.level});
  }
  if (at == from) return false;
  taken_.store(at, std::memory_order_release);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (roomWaiters_.load(std::memory_order_relaxed) > 0) {
    taking_.fetch_add(1, std::memory_order_relaxed);
    wakeAll(taking_);
  }
  return true;
}

void BatchQueue::release() {
  const std::uint64_t from = head_.load(std::memory_order_relaxed);
  const std::uint64_t to = taken_.load(std::memory_order_relaxed);
  for (std::uint64_t at = from; at < to; ++at) {
    Slot& s = slot(at);
    if (s.text.capacity() > kKeptText) std::string().swap(s.text);
    s.seq.store(at + 2 * capacity_, std::memory_order_relaxed);  // ordered by taken_'s release
  }
  head_.store(to, std::memory_order_relaxed);
}

void BatchQueue::parkConsumer(bool untilStop) {
  consumerParked_.store(1, std::memory_order_seq_cst);
  const std::uint64_t at = head_.load(std::memory_order_relaxed);
  const bool published = capacity_ > 0 && slot(at).seq.load(std::memory_order_seq_cst) == at + 1;
  if (!published && !(untilStop && stopRequested_.load(std::memory_order_seq_cst) != 0)) {
    park(consumerParked_, 1);
  }
  consumerParked_.store(0, std::memory_order_relaxed);
}

void BatchQueue::wakeConsumer() {
  if (consumerParked_.exchange(0, std::memory_order_acq_rel) != 0) wakeOne(consumerParked_);
}

bool BatchQueue::take(std::vector<Message>& batch) {
  for (;;) {
    if (stopRequested_.load(std::memory_order_acquire) != 0) {
      batch.clear();
      stopTaken_.store(1, std::memory_order_release);
      wakeAll(stopTaken_);
      return false;
    }
    if (capacity_ > 0 && collect(batch, ~std::uint64_t{0})) return true;
    parkConsumer(/*untilStop=*/true);
  }
}

void BatchQueue::stop() {
  const std::uint64_t tail = tail_.fetch_or(kClosed, std::memory_order_acq_rel);
  end_.store(tail & ~kClosed, std::memory_order_relaxed);
  stopRequested_.store(1, std::memory_order_seq_cst);
  wakeConsumer();
  while (stopTaken_.load(std::memory_order_acquire) == 0) park(stopTaken_, 0);
}

bool BatchQueue::drain(std::vector<Message>& batch) {
  const std::uint64_t end = end_.load(std::memory_order_relaxed);
  for (;;) {
    if (head_.load(std::memory_order_relaxed) >= end) {
      batch.clear();
      return false;
    }
    if (collect(batch, end)) return true;
    // A producer that claimed the next position is still copying its record in.
    parkConsumer(/*untilStop=*/false);
  }
}

BatchQueue::State BatchQueue::state() const {
  const std::uint64_t tail = tail_.load(std::memory_order_acquire);
  const bool closed = (tail & kClosed) != 0;
  const std::uint64_t claimed = closed ? end_.load(std::memory_order_relaxed) : tail;
  const std::uint64_t taken = taken_.load(std::memory_order_relaxed);
  // The signal, not the closing that comes before it: whoever sees `stopping` sees a take() refuse.
  const bool signalled = stopRequested_.load(std::memory_order_seq_cst) != 0;
  return {roomWaiters_.load(std::memory_order_relaxed),
          consumerParked_.load(std::memory_order_relaxed) != 0, signalled,
          stopTaken_.load(std::memory_order_relaxed) != 0,
          // A producer beyond the capacity has claimed its place but waits to be queued.
          claimed > taken ? std::min<std::uint64_t>(claimed - taken, capacity_) : 0};
}

}  // namespace wstest::log::detail
