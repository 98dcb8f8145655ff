// The buffered logger's queue on its own, driven by hand: copies, batches, room, the stop and
// the drain, and the order of lines from many producers. Each state a test relies on (a
// producer parked, the stop begun) is reached by waiting for it, never by sleeping.

#include "log/detail/batch_queue.hpp"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.hpp"
#include "tests/support/eventually.hpp"

namespace wstest::logtest {
namespace {

using Queue = log::detail::BatchQueue;
using Message = log::LoggerInterface::Message;
using testing::eventually;

Message msg(std::string_view text) { return Message{text, 0, log::INFO}; }

std::vector<std::string> texts(const std::vector<Message>& batch) {
  std::vector<std::string> out;
  for (const Message& m : batch) out.emplace_back(m.msg);
  return out;
}

TEST(BatchQueue, KeepsCopiesHandsOutWhatIsQueuedAndParksProducersWhileFull) {
  Queue q(2);
  std::vector<Message> batch;
  // The queue keeps copies: the producers' texts may be gone by the time they are taken.
  std::string text = "a";
  EXPECT_TRUE(q.push(msg(text)));
  text = "b";
  EXPECT_TRUE(q.push(Message{text, 7, log::ERROR}));
  text = "overwritten";
  EXPECT_EQ(q.state().queued, 2u);
  std::atomic<bool> cAccepted{false};
  std::thread c([&] { cAccepted = q.push(msg("c")); });
  ASSERT_TRUE(eventually([&] { return q.state().parkedProducers == 1; }));

  ASSERT_TRUE(q.take(batch));
  EXPECT_EQ(texts(batch), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(batch[1].skip, 7);
  EXPECT_EQ(batch[1].level, log::ERROR);
  // Taken records are no longer queued: the take made room, while the batch is still in hand.
  c.join();
  EXPECT_TRUE(cAccepted);
  EXPECT_EQ(q.state().queued, 1u);
  EXPECT_EQ(texts(batch), (std::vector<std::string>{"a", "b"}));
  q.release();
  ASSERT_TRUE(q.take(batch));
  EXPECT_EQ(texts(batch), std::vector<std::string>{"c"});
  q.release();
}

// The stop comes while the queue is full and a producer waits for room: records arrive no more,
// the consumer takes the stop before the records, and the drain writes every record accepted
// before the stop, the waiting producer's too.
TEST(BatchQueue, TheStopWinsOverRecordsAndTheDrainWritesEveryAcceptedOne) {
  Queue q(2);
  std::vector<Message> batch;
  EXPECT_TRUE(q.push(msg("a")));
  EXPECT_TRUE(q.push(msg("b")));
  std::atomic<int> waiting{-1};
  std::thread c([&] { waiting = q.push(msg("c")); });
  ASSERT_TRUE(eventually([&] { return q.state().parkedProducers == 1; }));
  std::thread closer([&] { q.stop(); });
  ASSERT_TRUE(eventually([&] { return q.state().stopping; }));
  EXPECT_FALSE(q.push(msg("late")));
  EXPECT_FALSE(q.take(batch));  // the stop signal comes first
  closer.join();
  EXPECT_TRUE(q.state().stopTaken);

  std::vector<std::string> drained;
  while (q.drain(batch)) {
    for (const std::string& t : texts(batch)) drained.push_back(t);
    q.release();
  }
  c.join();
  EXPECT_EQ(waiting.load(), 1);
  EXPECT_EQ(drained, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(q.drain(batch));
  EXPECT_EQ(q.state().queued, 0u);
}

TEST(BatchQueue, AParkedConsumerWakesForARecordAndForTheStop) {
  Queue q(4);
  std::vector<std::vector<std::string>> batches;
  std::atomic<bool> ended{false};
  std::thread consumer([&] {
    std::vector<Message> batch;
    while (q.take(batch)) {
      batches.push_back(texts(batch));
      q.release();
    }
    ended = true;
  });
  ASSERT_TRUE(eventually([&] { return q.state().consumerParked; }));
  EXPECT_TRUE(q.push(msg("a")));
  ASSERT_TRUE(eventually([&] { return q.state().consumerParked && q.state().queued == 0; }));
  q.stop();  // returns once the parked consumer took the signal
  consumer.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(batches, std::vector<std::vector<std::string>>{{"a"}});
}

TEST(BatchQueue, OfNoCapacityHoldsNothingAndItsConsumerWaitsForTheStopAlone) {
  Queue q(0);
  std::atomic<bool> ended{false};
  std::thread consumer([&] {
    std::vector<Message> batch;
    EXPECT_FALSE(q.take(batch));
    ended = true;
  });
  ASSERT_TRUE(eventually([&] { return q.state().consumerParked; }));
  EXPECT_FALSE(q.push(msg("a")));
  EXPECT_FALSE(ended);
  q.stop();
  consumer.join();
  std::vector<Message> batch;
  EXPECT_FALSE(q.drain(batch));
}

// Many producers against a small queue and a consumer that takes them as they come: nothing is
// lost, each producer's records keep its order, and a record queued after another record was
// seen queued (one thread tells the next) comes after it.
TEST(BatchQueue, ManyProducersKeepTheirOrderAndTheOrderOfWhatTheySaw) {
  constexpr int kThreads = 8;
  constexpr int kEach = 4000;
  Queue q(16);
  std::vector<std::string> got;
  std::thread consumer([&] {
    std::vector<Message> batch;
    while (q.take(batch)) {
      for (const Message& m : batch) got.emplace_back(m.msg);
      q.release();
    }
    while (q.drain(batch)) {
      for (const Message& m : batch) got.emplace_back(m.msg);
      q.release();
    }
  });
  // Thread t's record i is "t i". The relay: thread 0 pushes "r k", then lets thread 1 push
  // "s k", which must follow it.
  std::atomic<int> relay{-1};
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string text = std::to_string(t) + " " + std::to_string(i);
        ASSERT_TRUE(q.push(msg(text)));
        if (t == 0 && i % 100 == 0) {
          const std::string r = "r " + std::to_string(i);
          ASSERT_TRUE(q.push(msg(r)));
          relay.store(i, std::memory_order_release);
        }
        if (t == 1 && i % 100 == 0) {
          while (relay.load(std::memory_order_acquire) < i) std::this_thread::yield();
          const std::string s = "s " + std::to_string(i);
          ASSERT_TRUE(q.push(msg(s)));
        }
      }
    });
  }
  for (auto& p : producers) p.join();
  q.stop();
  consumer.join();

  std::vector<int> next(kThreads, 0);
  std::vector<bool> relayed(kEach, false);
  std::size_t records = 0;
  for (const std::string& g : got) {
    char kind = 0;
    int a = -1;
    int b = -1;
    if (std::sscanf(g.c_str(), "%d %d", &a, &b) == 2) {
      ASSERT_EQ(b, next[static_cast<std::size_t>(a)]++) << g;
      ++records;
    } else if (std::sscanf(g.c_str(), "%c %d", &kind, &a) == 2 && kind == 'r') {
      relayed[static_cast<std::size_t>(a)] = true;
    } else {
      ASSERT_TRUE(kind == 's' && relayed[static_cast<std::size_t>(a)]) << g << " before its r";
    }
  }
  EXPECT_EQ(records, static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace wstest::logtest
