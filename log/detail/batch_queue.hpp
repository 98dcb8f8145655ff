#pragma once
// The queue of a buffered logger (capacity > 0) together with its stop signal: many producers
// copy their lines in and return; one consumer, the dispatcher (and at the end Close), takes
// everything queued at once and gives it to the outputs as one batch.
//
// A ring of slots. A producer claims the next position with one fetch_add on the tail, so
// producers never wait for each other: each copies its text into its own slot and publishes it.
// Positions are claimed in the order the calls meet, so lines keep the order their callers
// logged them in, also across threads. The consumer reads the published slots in position
// order, at most `capacity` of them at once, gives them to the outputs straight from the slots,
// and only then frees them. A position is accepted while fewer than `capacity` records wait
// untaken (the batch being written does not count, as a record taken from the queue is no
// longer in it); the ring has twice `capacity` slots, so an accepted position always finds its
// slot free. Nobody spins: a producer beyond the capacity parks until the consumer takes a
// batch; the consumer parks when nothing is published and is woken by the producer that
// publishes next. Each side wakes the other only when it is parked.
//
// Memory order. A slot's sequence number is its hand-over: position p is published by storing
// p + 1 (release) and its slot freed by storing p + 2 * capacity; the consumer acquires it
// before it reads the slot. The consumer's count of taken records, `taken_`, is published with
// release and acquired by the producer that waits on it, which orders the slot's freeing (done
// before the consumer took anything beyond it) before the producer's writes. The parking flags
// follow one rule: each side stores its own flag or sequence, then (a sequentially consistent
// fence or operation) reads the other's, so of two sides that meet at least one sees the other
// and nobody parks unseen. The tail's top bit is the close: set by one fetch_or, after which
// every claim sees it and gives up, while every position claimed before it is written by
// drain().

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "log/message.hpp"

namespace wstest::log::detail {

class BatchQueue {
 public:
  using Message = log::Message;

  // A queue of no capacity holds nothing: its consumer only waits for the stop signal.
  explicit BatchQueue(std::size_t capacity);
  ~BatchQueue();
  BatchQueue(const BatchQueue&) = delete;
  BatchQueue& operator=(const BatchQueue&) = delete;

  // Producer side: copies `m` into the queue, waiting while it is full. False, dropping it, once
  // stopped. Throws what allocating room for the text throws; the queue goes on.
  bool push(const Message& m);

  // Consumer side: waits for records or the stop signal. Fills `batch` with every record
  // published now, oldest first (views into the queue, valid until release()) and returns true;
  // the caller gives them to the outputs and calls release(). Or takes the stop signal and
  // returns false; the stop signal wins when both are there, so a stream of producers cannot
  // hold off Close.
  bool take(std::vector<Message>& batch);
  // The records of the last take() or drain() are through: their room is free again.
  void release();

  // Closes the queue to producers and hands the consumer the stop signal; returns once it has
  // taken it, which it does only between batches. Every record accepted before is still queued.
  void stop();
  // After stop, once the consumer has ended: the next records still queued, as take() gives
  // them (waiting for any whose producer is still copying it in); false when none is left.
  bool drain(std::vector<Message>& batch);

  // For tests that must reach a state without sleeping.
  struct State {
    int parkedProducers = 0;  // waiting for room
    bool consumerParked = false;
    bool stopping = false;   // the stop signal is given (producers are refused from before it)
    bool stopTaken = false;  // the consumer took the stop signal
    std::size_t queued = 0;  // claimed and not yet freed
  };
  State state() const;

 private:
  struct alignas(64) Slot {
    std::atomic<std::uint64_t> seq{0};
    std::int32_t skip = 0;
    std::int32_t level = 0;
    bool lost = false;  // its text could not be copied: nothing to write
    std::string text;
  };
  static constexpr std::uint64_t kClosed = std::uint64_t{1} << 63;

  Slot& slot(std::uint64_t position) { return slots_[position % (2 * capacity_)]; }
  bool accepted(std::uint64_t position) const {
    return position < taken_.load(std::memory_order_acquire) + capacity_;
  }
  void waitForRoom(std::uint64_t position);
  // Every published record from head_ on, up to `end`, into `batch`; false when none is.
  bool collect(std::vector<Message>& batch, std::uint64_t end);
  // Parks the consumer until the slot at head_ is published (or, `untilStop`, the stop signal
  // comes); it may return sooner.
  void parkConsumer(bool untilStop);
  void wakeConsumer();

  const std::size_t capacity_;
  std::unique_ptr<Slot[]> slots_;

  // Apart from each other: the producers' word, the consumer's own, the parking flags.
  alignas(64) std::atomic<std::uint64_t> tail_{0};
  alignas(64) std::atomic<std::uint64_t> head_{0};  // written by the consumer alone
  std::atomic<std::uint64_t> taken_{0};             // the end of the records the consumer took
  std::atomic<std::uint64_t> end_{0};               // after stop: the first position never accepted
  alignas(64) std::atomic<std::uint32_t> consumerParked_{0};
  std::atomic<std::uint32_t> stopRequested_{0};
  std::atomic<std::uint32_t> stopTaken_{0};
  alignas(64) std::atomic<int> roomWaiters_{0};
  std::atomic<std::uint32_t> taking_{0};  // counts the batches taken while producers wait
};

}  // namespace wstest::log::detail
