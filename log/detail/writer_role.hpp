#pragma once
// The writer role of a logger without a buffer (capacity 0): one writer at a time gives lines to
// the outputs, and each caller returns only once its own line is written.
//
// Group commit. A caller that finds the role free takes it and writes its line, a batch of one. A
// caller that finds it held queues its line (or the lines of its group, which stay together) and
// waits for that alone, not for a turn at the role. When the holder is through its batch, it writes
// what queued meanwhile as one batch itself (for the file output: one write system call), since it
// is running and has the writer's state at hand; after that one it hands what queued next, with the
// role, to one of the callers waiting in it that is still watching, who writes it and lets the
// others go (where every one of them has parked, the holder writes on, a few batches at most). So
// every line is written exactly once, the lines of a batch in the order they were queued; a holder
// writes a bounded number of batches and returns; and the role moves at most once per two batches,
// never once per line: the more threads log at the same moment, the larger the batches, instead of
// each thread parking in turn.
//
// A queued caller watches its record before it parks, only where the process may run on
// several CPUs and only while the holders make progress: a holder is then usually in the middle
// of its write on another CPU, and a park and a wake-up cost more than that wait; a holder that
// has stopped writing has most likely lost its CPU, and watching it would only burn another
// (bench/README.md, "The writer role: watch, then park"). The holder wakes only the callers that
// parked.
//
// Memory order. The role and the queue are one word, `word_`: free, held with nobody queued,
// held with a queue (the newest record's address with the low bit set), or closed. A caller
// queues its record with a release CAS on the word, and the holder takes the queue with an
// acquire exchange, so the holder sees each record's fields. A record's `state` is the hand-back:
// the holder's release store of "written" (or of "lead", after the batch pointer) is what the
// waiter acquires; after it the holder touches the record no more, but to wake its thread when
// the exchange found it parked (a wake by address, harmless once the record is gone: see
// detail::wakeOne). The role's own fields (lines_) pass from holder to holder along the same
// chain. Taking and giving back the role uncontended is one CAS each way.

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "log/message.hpp"

namespace wstest::log::detail {

class WriterRole {
 public:
  using Message = log::Message;
  using Lines = std::span<const Message>;

  // The most batches one holder writes in a row after its own line, when every caller waiting
  // behind it has parked.
  static constexpr int kMostBatches = 8;

  WriterRole() = default;
  WriterRole(const WriterRole&) = delete;
  WriterRole& operator=(const WriterRole&) = delete;

  // Gives `m` to the outputs through `deliver(Lines)`, in this thread or in whichever holds the
  // role meanwhile, and returns once it is written: true; false, dropping it, once closed. Every
  // caller passes the same delivery. A delivery's exception reaches the caller whose thread made
  // it; the lines of that batch are let go unwritten. Inline, so that the uncontended line's
  // write is as few calls deep as can be (see MuxWriter::Write).
  template <typename Deliver>
  [[gnu::always_inline]] bool write(const Message& m, Deliver& deliver) {
    return write(Lines(&m, 1), deliver);
  }

  // The same for consecutive lines of one caller, which go out together, in one batch and in
  // their order, none of another caller's between them. `lines` is not empty.
  template <typename Deliver>
  [[gnu::always_inline]] bool write(Lines lines, Deliver& deliver) {
    std::uintptr_t free = kFree;
    if (word_.compare_exchange_strong(free, kHeld, std::memory_order_acquire,
                                      std::memory_order_relaxed)) [[likely]] {
      {
        const Abandon onThrow{*this};
        deliver(lines);
        onThrow.dismiss();
      }
      wrote();
      std::uintptr_t held = kHeld;
      if (!word_.compare_exchange_strong(held, kFree, std::memory_order_release,
                                         std::memory_order_relaxed)) {
        finish(DeliverRef(deliver));
      }
      return true;
    }
    return queueAndWait(lines, DeliverRef(deliver));
  }

  // Writes what is queued, then closes the role: every later write returns false at once.
  // Returns once no delivery is under way, and never will be again.
  template <typename Deliver>
  void close(Deliver& deliver) {
    closing_.store(true, std::memory_order_relaxed);
    queueAndWait(std::nullopt, DeliverRef(deliver));
  }

  // For tests that must reach a state without sleeping.
  struct State {
    int parked = 0;        // callers parked for their line (or for the close)
    bool held = false;     // someone writes
    bool closing = false;  // close() has begun
    bool closed = false;
  };
  State state() const;

 private:
  // The delivery seen through one pointer and one function, so that the queued path is compiled
  // once, in writer_role.cpp.
  class DeliverRef {
   public:
    template <typename Deliver>
    explicit DeliverRef(Deliver& d)
        : target_(&d), call_([](void* t, Lines l) { (*static_cast<Deliver*>(t))(l); }) {}
    void operator()(Lines l) const { call_(target_, l); }

   private:
    void* target_;
    void (*call_)(void*, Lines);
  };

  // A caller's record while its lines wait: on the caller's stack, until `state` says written.
  // A single line is copied into the record, and the record fills one cache line of its own:
  // the holder reads it from the caller's core, and reads nothing else of the caller's.
  struct alignas(64) Queued {
    Queued() : close(true) {}
    explicit Queued(Lines l) {
      if (l.size() == 1) {
        one = l.front();
      } else {
        many = l.data();
        count = static_cast<std::uint32_t>(l.size());
      }
    }
    Lines lines() const { return many != nullptr ? Lines(many, count) : Lines(&one, 1); }
    Message one;
    const Message* many = nullptr;  // several lines: the caller's, where it keeps them
    Queued* older = nullptr;
    Queued* batch = nullptr;  // the queue handed over with the role, this record among them
    std::uint32_t count = 1;
    std::atomic<std::uint32_t> state{kWaiting};
    bool close = false;  // the close's record, which carries no line
  };
  static_assert(sizeof(Queued) == 64);
  static constexpr std::uint32_t kWaiting = 0;  // queued, its caller watching
  static constexpr std::uint32_t kParked = 1;   // queued, its caller parked
  static constexpr std::uint32_t kLead = 2;     // handed the role and `batch`
  static constexpr std::uint32_t kWritten = 3;

  static constexpr std::uintptr_t kFree = 0;
  static constexpr std::uintptr_t kHeld = 1;  // also the tag of a queue's address
  static constexpr std::uintptr_t kClosed = 2;

  // Passes the role on, writing nothing, when a delivery throws.
  class Abandon {
   public:
    explicit Abandon(WriterRole& role) : role_(&role) {}
    ~Abandon() {
      if (role_ != nullptr) role_->abandon();
    }
    void dismiss() const { role_ = nullptr; }

   private:
    mutable WriterRole* role_;
  };

  // The caller's lines (none: the close) queued behind the holder, or written when the role
  // is free meanwhile.
  bool queueAndWait(std::optional<Lines> lines, DeliverRef deliver);
  // Queues `self`, or takes the role (closes it, for the close) when it is free meanwhile.
  enum class Enqueued { queued, holding, closing, closed };
  Enqueued enqueue(Queued& self);
  // Waits, watching then parked, until `self` is written (kWritten) or handed the role (kLead).
  std::uint32_t awaitTurn(Queued& self);
  // Writes the queue handed over with the role, with what queued since, then passes it on.
  void lead(Queued& self, DeliverRef deliver);
  // Counts a batch written, for the callers watching for the holder's progress.
  void wrote() {
    written_.store(written_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  // After the holder's batch: gives the role back, or writes what queued meanwhile and then
  // hands on what queued after that.
  void finish(DeliverRef deliver);
  // The callers that parked, woken once the role has been passed on, or before the holder writes
  // another batch: a wake is a system call, which the next holder need not wait for.
  class Wakes {
   public:
    Wakes() = default;
    Wakes(const Wakes&) = delete;
    Wakes& operator=(const Wakes&) = delete;
    ~Wakes() { flush(); }
    void add(const std::atomic<std::uint32_t>& word);
    void flush();

   private:
    static constexpr int kRoom = 32;
    const std::atomic<std::uint32_t>* words_[kRoom];
    int count_ = 0;
  };
  void finish(DeliverRef deliver, Wakes& wakes);
  void abandon() noexcept;
  Queued* takeQueue();
  // Hands the queue from `newest` down, with the role, to its caller `lead`.
  static void handOver(Queued* newest, Queued* lead) noexcept;
  // The oldest record of the queue whose caller still watches (null when all parked), and the
  // oldest of all.
  static Queued* oldestWatching(Queued* newest) noexcept;
  static Queued* oldest(Queued* newest) noexcept;
  // Writes the queue from `newest` down as one batch and lets its callers go but `self`; when
  // the close is among them, closes the role and returns true.
  bool writeQueue(Queued* newest, const Queued* self, DeliverRef deliver, Wakes& wakes);
  void deliverAndRelease(Queued* newest, const Queued* self, DeliverRef deliver, Wakes& wakes);
  // Marks `q` written, its caller to be woken if it parked.
  static void letGo(Queued& q, Wakes& wakes) noexcept;

  std::atomic<std::uintptr_t> word_{kFree};
  std::vector<Message> lines_;  // the holder's: the batch being written, oldest first
  // Batches written: the holder's alone to write, read by the callers watching.
  alignas(64) std::atomic<std::uint32_t> written_{0};
  std::atomic<int> parked_{0};        // for state() alone
  std::atomic<bool> closing_{false};  // for state() alone
};

}  // namespace wstest::log::detail
