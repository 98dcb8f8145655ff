// The logger's queue on its own: the hand-over at capacity 0, the buffered queue driven by hand
// (take, done, drain), and the stop from another thread. Each state a test relies on (a
// producer parked, the stop begun) is reached by waiting for it, never by sleeping.

#include "log/detail/handoff_queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/log/eventually.hpp"
#include "tests/log/recording_output.hpp"

namespace wstest::logtest {
namespace {

using Queue = log::detail::HandoffQueue;
using log::detail::MessageBatch;
using Message = log::LoggerInterface::Message;
using testing::Recording;

Message msg(std::string_view text) { return Message{text, 0, log::INFO}; }

// The texts of a batch's messages, in order.
std::vector<std::string> texts(MessageBatch& batch) {
  std::vector<std::string> out;
  for (const Message& m : batch.messages()) out.emplace_back(m.msg);
  return out;
}

// Whether `first` comes before `second` among the events.
bool before(const std::vector<std::string>& events, const std::string& first,
            const std::string& second) {
  const auto a = std::find(events.begin(), events.end(), first);
  const auto b = std::find(events.begin(), events.end(), second);
  return a != events.end() && b != events.end() && a < b;
}

// A delivery that records its start and end, held at the recording's gate in between.
auto gatedDelivery(Recording& rec) {
  return [&rec](const Message& m) {
    const std::string v(m.msg);
    rec.add("start " + v);
    rec.passGate();
    rec.add("end " + v);
  };
}

TEST(HandoffQueue, CapacityZeroPushDeliversItsRecordBeforeReturning) {
  // No consumer runs here: the producer gives its record to the outputs itself.
  Queue q(0);
  std::vector<std::string> delivered;
  const auto deliver = [&](const Message& m) { delivered.emplace_back(m.msg); };
  EXPECT_TRUE(q.push(msg("a"), deliver));
  EXPECT_EQ(delivered, std::vector<std::string>{"a"});
  EXPECT_TRUE(q.push(msg("b"), deliver));
  EXPECT_EQ(delivered, (std::vector<std::string>{"a", "b"}));
  const log::detail::QueueState s = q.state();
  EXPECT_EQ(s.queued, 0u);
  EXPECT_FALSE(s.writing);
}

TEST(HandoffQueue, CapacityZeroParksAProducerWhileAnotherDelivers) {
  Queue q(0);
  Recording rec;
  rec.closeGate();
  std::thread a([&] {
    q.push(msg("a"), gatedDelivery(rec));
    rec.add("returned a");
  });
  ASSERT_TRUE(rec.waitAtGate(1));
  std::thread b([&] {
    q.push(msg("b"), gatedDelivery(rec));
    rec.add("returned b");
  });
  ASSERT_TRUE(eventually([&] { return q.state().parkedProducers == 1; }));
  // Neither has returned, and the second has not begun its delivery.
  EXPECT_EQ(rec.events(), std::vector<std::string>{"start a"});
  rec.openGate();
  a.join();
  b.join();
  const std::vector<std::string> e = rec.events();
  EXPECT_TRUE(before(e, "end a", "returned a"));
  EXPECT_TRUE(before(e, "end a", "start b"));
  EXPECT_TRUE(before(e, "end b", "returned b"));
}

TEST(HandoffQueue, StopFromAThreadDropsParkedProducersAndWaitsForTheDeliveryInHand) {
  Queue q(0);
  Recording rec;
  rec.closeGate();
  std::thread consumer([&] {
    MessageBatch batch;
    while (q.take(batch)) {
      rec.add("consumer took a batch");
      batch.clear();
      q.done();
    }
  });
  std::thread a([&] { q.push(msg("a"), gatedDelivery(rec)); });
  ASSERT_TRUE(rec.waitAtGate(1));
  std::vector<std::thread> parked;
  std::vector<int> accepted(2, -1);
  for (int i = 0; i < 2; ++i) {
    parked.emplace_back(
        [&, i] { accepted[static_cast<std::size_t>(i)] = q.push(msg("parked"), gatedDelivery(rec)); });
  }
  ASSERT_TRUE(eventually([&] { return q.state().parkedProducers == 2; }));

  std::thread closer([&] {
    q.stop();
    rec.add("stopped");
  });
  // The parked producers give up at once, while the delivery in hand still holds the role.
  for (auto& t : parked) t.join();
  EXPECT_EQ(accepted, (std::vector<int>{0, 0}));
  EXPECT_FALSE(q.push(msg("late"), gatedDelivery(rec)));
  consumer.join();  // it took the stop signal
  EXPECT_TRUE(q.state().stopTaken);
  rec.openGate();
  a.join();
  closer.join();
  EXPECT_EQ(rec.events(), (std::vector<std::string>{"start a", "end a", "stopped"}));
}

// Producers taking the role as fast as they can while the stop comes, round after round: no
// two deliveries overlap, and none runs once stop() has returned. The count they share is a
// plain int, read after the stop: ThreadSanitizer reports any delivery that it does not see
// end before that.
TEST(HandoffQueue, CapacityZeroDeliveriesNeitherOverlapNorOutlastTheStop) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Queue q(0);
    std::thread consumer([&] {
      MessageBatch batch;
      while (q.take(batch)) q.done();
    });
    int delivered = 0;  // only the role's holder touches it
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::atomic<bool> stopped{false};
    std::atomic<bool> late{false};
    std::atomic<int> accepted{0};
    const auto deliver = [&](const Message&) {
      if (inside.fetch_add(1) != 0) overlapped = true;
      if (stopped.load()) late = true;
      ++delivered;
      inside.fetch_sub(1);
    };
    std::vector<std::thread> producers;
    for (int t = 0; t < 3; ++t) {
      producers.emplace_back([&] {
        while (q.push(msg("x"), deliver)) accepted.fetch_add(1);
      });
    }
    ASSERT_TRUE(eventually([&] { return accepted.load() >= 100; }));
    q.stop();
    stopped = true;
    const int atStop = delivered;
    for (auto& t : producers) t.join();
    consumer.join();
    EXPECT_FALSE(overlapped);
    EXPECT_FALSE(late);
    EXPECT_EQ(delivered, atStop);
    EXPECT_EQ(delivered, accepted.load());
  }
}

TEST(HandoffQueue, BufferedTakeDoneAndDrainByHand) {
  Queue q(2);
  Recording rec;
  const auto notHere = [&](const Message& m) {
    rec.add("delivered by the producer: " + std::string(m.msg));
  };
  MessageBatch batch;

  // The queue keeps copies: the producers' texts may be gone by the time they are taken.
  std::string text = "a";
  EXPECT_TRUE(q.push(msg(text), notHere));
  text = "b";
  EXPECT_TRUE(q.push(Message{text, 7, log::ERROR}, notHere));
  text = "overwritten";
  EXPECT_EQ(q.state().queued, 2u);
  bool cAccepted = false;
  std::thread c([&] { cAccepted = q.push(msg("c"), notHere); });
  ASSERT_TRUE(eventually([&] { return q.state().parkedProducers == 1; }));

  ASSERT_TRUE(q.take(batch));
  EXPECT_EQ(texts(batch), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(batch.messages()[1].skip, 7);
  EXPECT_EQ(batch.messages()[1].level, log::ERROR);
  EXPECT_TRUE(q.state().writing);
  c.join();  // the take made room
  EXPECT_TRUE(cAccepted);
  q.done();
  EXPECT_FALSE(q.state().writing);

  batch.clear();
  EXPECT_TRUE(q.push(msg("d"), notHere));
  bool eAccepted = true;
  std::thread e([&] { eAccepted = q.push(msg("e"), notHere); });
  ASSERT_TRUE(eventually([&] { return q.state().parkedProducers == 1; }));
  std::thread closer([&] { q.stop(); });
  ASSERT_TRUE(eventually([&] { return q.state().stopping; }));
  e.join();  // a producer waiting for room gives up
  EXPECT_FALSE(eAccepted);

  // Records are waiting, but the stop signal comes first.
  EXPECT_FALSE(q.take(batch));
  EXPECT_TRUE(batch.empty());
  closer.join();
  EXPECT_FALSE(q.push(msg("late"), notHere));
  MessageBatch rest;
  q.drain(rest);
  EXPECT_EQ(texts(rest), (std::vector<std::string>{"c", "d"}));
  rest.clear();
  q.drain(rest);
  EXPECT_TRUE(rest.empty());
  EXPECT_TRUE(rec.events().empty());
}

TEST(HandoffQueue, AParkedConsumerWakesForARecordAndForTheStop) {
  Queue q(4);
  std::vector<std::vector<std::string>> batches;
  bool ended = false;
  std::thread consumer([&] {
    MessageBatch batch;
    while (q.take(batch)) {
      batches.push_back(texts(batch));
      batch.clear();
      q.done();
    }
    ended = true;
  });
  ASSERT_TRUE(eventually([&] { return q.state().consumerParked; }));
  EXPECT_TRUE(q.push(msg("a"), [](const Message&) {}));
  ASSERT_TRUE(eventually([&] { return q.state().consumerParked && q.state().queued == 0; }));
  q.stop();  // returns once the parked consumer took the signal
  consumer.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(batches, std::vector<std::vector<std::string>>{{"a"}});
}

}  // namespace
}  // namespace wstest::logtest
