// The writer role's queued path: waiting for a line, the batches after the holder's own,
// handing the role over, the close.

#include "log/detail/writer_role.hpp"

#include <algorithm>
#include <chrono>

#include "log/detail/os.hpp"

namespace wstest::log::detail {
namespace {

// A queued caller watches while the holders write and parks once they stall: see
// bench/README.md, "The writer role: watch, then park".
constexpr std::chrono::microseconds kStall{5};
constexpr std::chrono::microseconds kWatchAtMost{50};

void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Watching makes sense only while the holder can run beside the watcher.
bool watchFirst() {
  static const bool kSeveral = usableCpus() > 1;
  return kSeveral;
}

}  // namespace

WriterRole::State WriterRole::state() const {
  const std::uintptr_t w = word_.load(std::memory_order_acquire);
  return {parked_.load(std::memory_order_relaxed), w != kFree && w != kClosed,
          closing_.load(std::memory_order_relaxed), w == kClosed};
}

bool WriterRole::queueAndWait(std::optional<Lines> lines, DeliverRef deliver) {
  Queued self = lines ? Queued(*lines) : Queued();
  switch (enqueue(self)) {
    case Enqueued::closed: return false;
    case Enqueued::closing: return true;
    case Enqueued::holding: {
      {
        const Abandon onThrow{*this};
        deliver(self.lines());
        onThrow.dismiss();
      }
      wrote();
      finish(deliver);
      return true;
    }
    case Enqueued::queued: break;
  }
  if (awaitTurn(self) == kLead) lead(self, deliver);
  return true;
}

WriterRole::Enqueued WriterRole::enqueue(Queued& self) {
  std::uintptr_t w = word_.load(std::memory_order_relaxed);
  for (;;) {
    if (w == kClosed) return Enqueued::closed;
    if (w == kFree) {
      // Free again meanwhile: the close closes at once, a line is written as on the fast path.
      const std::uintptr_t to = self.close ? kClosed : kHeld;
      if (word_.compare_exchange_weak(w, to, std::memory_order_acq_rel,
                                      std::memory_order_relaxed)) {
        return self.close ? Enqueued::closing : Enqueued::holding;
      }
      continue;
    }
    self.older = w == kHeld ? nullptr : reinterpret_cast<Queued*>(w & ~kHeld);
    if (word_.compare_exchange_weak(w, reinterpret_cast<std::uintptr_t>(&self) | kHeld,
                                    std::memory_order_release, std::memory_order_relaxed)) {
      return Enqueued::queued;
    }
  }
}

std::uint32_t WriterRole::awaitTurn(Queued& self) {
  std::uint32_t s = kWaiting;
  if (watchFirst()) {
    const auto start = std::chrono::steady_clock::now();
    auto moved = start;
    std::uint32_t seen = written_.load(std::memory_order_relaxed);
    for (unsigned i = 1;; ++i) {
      s = self.state.load(std::memory_order_acquire);
      if (s != kWaiting) return s;
      relax();
      if (i % 16 != 0) continue;
      const auto now = std::chrono::steady_clock::now();
      if (const std::uint32_t batches = written_.load(std::memory_order_relaxed); batches != seen) {
        seen = batches;
        moved = now;
      }
      if (now - moved > kStall || now - start > kWatchAtMost) break;
    }
  }
  if (!self.state.compare_exchange_strong(s, kParked, std::memory_order_acq_rel,
                                          std::memory_order_acquire)) {
    return s;  // written or handed the role meanwhile
  }
  parked_.fetch_add(1, std::memory_order_relaxed);
  do {
    park(self.state, kParked);
    s = self.state.load(std::memory_order_acquire);
  } while (s == kParked);
  parked_.fetch_sub(1, std::memory_order_relaxed);
  return s;
}

void WriterRole::lead(Queued& self, DeliverRef deliver) {
  // Handed the role with a queue: what queued since goes with it, newer than all of it.
  Queued* newest = self.batch;
  if (Queued* newer = takeQueue()) {
    Queued* oldestNewer = newer;
    while (oldestNewer->older != nullptr) oldestNewer = oldestNewer->older;
    oldestNewer->older = newest;  // its caller never reads it again: only holders do
    newest = newer;
  }
  Wakes wakes;
  bool closed = false;
  {
    const Abandon onThrow{*this};
    closed = writeQueue(newest, &self, deliver, wakes);
    onThrow.dismiss();
  }
  if (!closed) finish(deliver, wakes);
}

WriterRole::Queued* WriterRole::takeQueue() {
  const std::uintptr_t w = word_.exchange(kHeld, std::memory_order_acq_rel);
  return reinterpret_cast<Queued*>(w & ~kHeld);
}

void WriterRole::Wakes::flush() {
  for (int i = 0; i < count_; ++i) wakeOne(*words_[i]);
  count_ = 0;
}

void WriterRole::Wakes::add(const std::atomic<std::uint32_t>& word) {
  if (count_ == kRoom) {
    wakeOne(word);
    return;
  }
  words_[count_++] = &word;
}

void WriterRole::finish(DeliverRef deliver) {
  Wakes wakes;
  finish(deliver, wakes);
}

void WriterRole::finish(DeliverRef deliver, Wakes& wakes) {
  // One more batch, of what queued during the holder's own; what queues after it goes to one of
  // its callers that is watching. Where all of them have parked, the holder writes on, a few
  // batches at most, rather than leave the role idle for a wake-up: see bench/README.md, "The
  // writer role: watch, then park".
  for (int batch = 0;; ++batch) {
    std::uintptr_t held = kHeld;
    if (word_.compare_exchange_strong(held, kFree, std::memory_order_release,
                                      std::memory_order_relaxed)) {
      return;
    }
    Queued* const queue = takeQueue();
    if (batch >= 1) {
      if (Queued* const watching = oldestWatching(queue)) return handOver(queue, watching);
      if (batch == kMostBatches) return handOver(queue, oldest(queue));
    }
    wakes.flush();  // those of the batch before go first
    const Abandon onThrow{*this};
    if (writeQueue(queue, nullptr, deliver, wakes)) {
      onThrow.dismiss();
      return;
    }
    onThrow.dismiss();
  }
}

void WriterRole::abandon() noexcept {
  std::uintptr_t held = kHeld;
  if (word_.compare_exchange_strong(held, kFree, std::memory_order_release,
                                    std::memory_order_relaxed)) {
    return;
  }
  Queued* const queue = takeQueue();
  Queued* const watching = oldestWatching(queue);
  handOver(queue, watching != nullptr ? watching : oldest(queue));
}

WriterRole::Queued* WriterRole::oldestWatching(Queued* newest) noexcept {
  Queued* found = nullptr;
  for (Queued* q = newest; q != nullptr; q = q->older) {
    if (q->state.load(std::memory_order_relaxed) == kWaiting) found = q;
  }
  return found;
}

WriterRole::Queued* WriterRole::oldest(Queued* newest) noexcept {
  while (newest->older != nullptr) newest = newest->older;
  return newest;
}

void WriterRole::handOver(Queued* newest, Queued* lead) noexcept {
  lead->batch = newest;
  if (lead->state.exchange(kLead, std::memory_order_acq_rel) == kParked) wakeOne(lead->state);
}

void WriterRole::letGo(Queued& q, Wakes& wakes) noexcept {
  // After the exchange the record may be gone at any moment: only its address is used.
  std::atomic<std::uint32_t>& state = q.state;
  if (state.exchange(kWritten, std::memory_order_acq_rel) == kParked) wakes.add(state);
}

void WriterRole::deliverAndRelease(Queued* newest, const Queued* self, DeliverRef deliver,
                                   Wakes& wakes) {
  // Every caller of the batch is let go on every way out, a failed delivery too.
  struct Release {
    Queued* newest;
    const Queued* self;
    Wakes& wakes;
    ~Release() {
      for (Queued* q = newest; q != nullptr;) {
        Queued* const older = q->older;  // read before q may go
        if (q != self && !q->close) letGo(*q, wakes);
        q = older;
      }
    }
  } release{newest, self, wakes};
  // Newest record first, each record's lines backwards: reversed, the batch is in queue order
  // with each caller's lines in theirs.
  lines_.clear();
  for (Queued* q = newest; q != nullptr; q = q->older) {
    if (q->close) continue;
    const Lines lines = q->lines();
    for (auto l = lines.rbegin(); l != lines.rend(); ++l) lines_.push_back(*l);
  }
  std::reverse(lines_.begin(), lines_.end());
  if (!lines_.empty()) deliver(Lines(lines_));
  wrote();
}

bool WriterRole::writeQueue(Queued* newest, const Queued* self, DeliverRef deliver, Wakes& wakes) {
  Queued* closer = nullptr;
  for (Queued* q = newest; q != nullptr; q = q->older) {
    if (q->close) closer = q;
  }
  if (closer == nullptr) {
    deliverAndRelease(newest, self, deliver, wakes);
    return false;
  }
  // The close is among them: what queued before it, and what queues while this batch is
  // written, is written too; then the role is closed for good, and the close let go last.
  struct Seal {
    WriterRole& role;
    Queued* closer;
    const Queued* self;
    Wakes& wakes;
    bool sealed = false;
    ~Seal() {
      if (!sealed) {  // a delivery failed: the late ones go unwritten, but go
        const std::uintptr_t w = role.word_.exchange(kClosed, std::memory_order_acq_rel);
        for (auto* q = reinterpret_cast<Queued*>(w & ~kHeld); q != nullptr;) {
          Queued* const older = q->older;
          letGo(*q, wakes);
          q = older;
        }
      }
      if (closer != self) letGo(*closer, wakes);
    }
  } seal{*this, closer, self, wakes};
  deliverAndRelease(newest, self, deliver, wakes);
  const std::uintptr_t w = word_.exchange(kClosed, std::memory_order_acq_rel);
  seal.sealed = true;
  if (w != kHeld) {
    deliverAndRelease(reinterpret_cast<Queued*>(w & ~kHeld), nullptr, deliver, wakes);
  }
  return true;
}

}  // namespace wstest::log::detail
