// The writer role of capacity 0 on its own: a line written by its caller, the lines queued
// meanwhile written as one batch by one of theirs, the close, and a delivery that throws. Each
// state a test relies on (a caller parked, a delivery under way) is reached by waiting for it,
// never by sleeping.

#include "log/detail/writer_role.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/log/recording_output.hpp"
#include "tests/support/eventually.hpp"

namespace wstest::logtest {
namespace {

using Role = log::detail::WriterRole;
using Message = log::LoggerInterface::Message;
using testing::eventually;
using testing::Recording;

Message line(const std::string& text) { return Message{text, 0, log::INFO}; }

// Whether `first` comes before `second` among the events.
bool before(const std::vector<std::string>& events, const std::string& first,
            const std::string& second) {
  const auto a = std::find(events.begin(), events.end(), first);
  const auto b = std::find(events.begin(), events.end(), second);
  return a != events.end() && b != events.end() && a < b;
}

// Records each batch it is given, in order, and holds it at the recording's gate first.
struct GatedBatches {
  explicit GatedBatches(Recording& r) : rec(r) {}
  Recording& rec;
  std::mutex m;
  std::vector<std::vector<std::string>> batches;

  void operator()(Role::Lines lines) {
    std::vector<std::string> texts;
    for (const Message& l : lines) texts.emplace_back(l.msg);
    rec.add("start " + texts.front());
    rec.passGate();
    const std::string front = texts.front();
    {
      std::lock_guard lk(m);
      batches.push_back(std::move(texts));
    }
    rec.add("end " + front);
  }
  std::vector<std::vector<std::string>> taken() {
    std::lock_guard lk(m);
    return batches;
  }
};

TEST(WriterRole, AnUncontendedLineIsItsCallersBatchOfOneWrittenBeforeItReturns) {
  Role role;
  std::vector<std::vector<std::string>> batches;
  auto deliver = [&](Role::Lines lines) {
    EXPECT_TRUE(role.state().held);
    std::vector<std::string> texts;
    for (const Message& l : lines) texts.emplace_back(l.msg);
    batches.push_back(texts);
  };
  const std::string a = "a";
  const std::string b = "b";
  EXPECT_TRUE(role.write(line(a), deliver));
  EXPECT_EQ(batches, (std::vector<std::vector<std::string>>{{"a"}}));
  EXPECT_TRUE(role.write(line(b), deliver));
  EXPECT_EQ(batches, (std::vector<std::vector<std::string>>{{"a"}, {"b"}}));
  EXPECT_FALSE(role.state().held);
}

// While one line is being written, three callers queue theirs: when it is through, the three go
// out as one batch, in the order they queued, and none of the four returns before its line.
TEST(WriterRole, LinesQueuedDuringAWriteGoOutAsOneBatchInTheirOrder) {
  Role role;
  Recording rec;
  rec.closeGate();
  GatedBatches deliver{rec};
  std::vector<std::thread> callers;
  std::vector<std::string> texts{"first", "b", "c", "d"};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    callers.emplace_back([&, i] {
      ASSERT_TRUE(role.write(line(texts[i]), deliver));
      rec.add("returned " + texts[i]);
    });
    // Each one in its turn: the first holds the role at the gate, the others park in order.
    if (i == 0) {
      ASSERT_TRUE(rec.waitAtGate(1));
    } else {
      ASSERT_TRUE(eventually([&] { return role.state().parked == static_cast<int>(i); }));
    }
  }
  EXPECT_EQ(rec.events(), std::vector<std::string>{"start first"});
  rec.openGate();
  for (auto& t : callers) t.join();
  EXPECT_EQ(deliver.taken(), (std::vector<std::vector<std::string>>{{"first"}, {"b", "c", "d"}}));
  const std::vector<std::string> e = rec.events();
  EXPECT_TRUE(before(e, "end first", "returned first"));
  for (const char* t : {"b", "c", "d"}) {
    EXPECT_TRUE(before(e, "end b", std::string("returned ") + t)) << t;
  }
  EXPECT_FALSE(role.state().held);
  EXPECT_EQ(role.state().parked, 0);
}

// Callers that queue several lines at once: each caller's go out side by side and in their
// order, the callers in the order they queued.
TEST(WriterRole, ACallersLinesStayTogetherAndInOrderInTheBatch) {
  Role role;
  Recording rec;
  rec.closeGate();
  GatedBatches deliver{rec};
  const std::vector<std::vector<std::string>> texts{{"first"}, {"b1", "b2"}, {"c1", "c2", "c3"}};
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    callers.emplace_back([&, i] {
      std::vector<Message> lines;
      for (const std::string& t : texts[i]) lines.push_back(line(t));
      ASSERT_TRUE(role.write(Role::Lines(lines), deliver));
    });
    if (i == 0) {
      ASSERT_TRUE(rec.waitAtGate(1));
    } else {
      ASSERT_TRUE(eventually([&] { return role.state().parked == static_cast<int>(i); }));
    }
  }
  rec.openGate();
  for (auto& t : callers) t.join();
  EXPECT_EQ(deliver.taken(),
            (std::vector<std::vector<std::string>>{{"first"}, {"b1", "b2", "c1", "c2", "c3"}}));
}

// A delivery that records each batch and the thread that writes it, and holds the n-th batch
// until the test lets it go.
class Stepped {
 public:
  void operator()(Role::Lines lines) {
    std::unique_lock lk(m_);
    std::vector<std::string> texts;
    for (const Message& l : lines) texts.emplace_back(l.msg);
    batches_.push_back({std::this_thread::get_id(), std::move(texts)});
    const std::size_t n = batches_.size();
    cv_.notify_all();
    cv_.wait(lk, [&] { return allowed_ >= n; });
  }
  bool started(std::size_t n) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, std::chrono::minutes(1), [&] { return batches_.size() >= n; });
  }
  void allow(std::size_t n) {
    {
      std::lock_guard lk(m_);
      allowed_ = n;
    }
    cv_.notify_all();
  }
  std::vector<std::pair<std::thread::id, std::vector<std::string>>> batches() {
    std::lock_guard lk(m_);
    return batches_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::size_t allowed_ = 0;
  std::vector<std::pair<std::thread::id, std::vector<std::string>>> batches_;
};

// The holder writes its line and what queued during it; while every caller waiting behind it
// has parked, it writes on rather than wake one to write, up to a bound, and then hands the next
// batch to one of them: a holder never writes for ever.
TEST(WriterRole, WithEveryCallerParkedTheHolderWritesOnThenHandsOver) {
  Role role;
  Stepped deliver;
  std::map<std::string, std::thread::id> ids;
  std::mutex idsLock;
  std::vector<std::thread> callers;
  std::atomic<int> returned{0};
  const auto start = [&](const std::string& text) {
    callers.emplace_back([&, text] {
      {
        std::lock_guard lk(idsLock);
        ids[text] = std::this_thread::get_id();
      }
      EXPECT_TRUE(role.write(line(text), deliver));
      returned.fetch_add(1);
    });
  };
  start("a");
  ASSERT_TRUE(deliver.started(1));
  // Each batch held until the next caller has parked behind it: batch k + 1 is caller k's.
  constexpr int kCallers = Role::kMostBatches + 1;
  for (int k = 1; k <= kCallers; ++k) {
    start("c" + std::to_string(k));
    // c(k) parked, and c(k - 1) too while its batch is held; the callers before them have
    // returned, so that neither of the two is still counted as parked after its wake-up.
    ASSERT_TRUE(eventually([&] {
      return returned.load() == std::max(0, k - 2) && role.state().parked == (k == 1 ? 1 : 2);
    })) << k;
    deliver.allow(static_cast<std::size_t>(k));
    ASSERT_TRUE(deliver.started(static_cast<std::size_t>(k) + 1)) << k;
  }
  deliver.allow(static_cast<std::size_t>(kCallers) + 1);
  for (auto& t : callers) t.join();
  const auto b = deliver.batches();
  ASSERT_EQ(b.size(), static_cast<std::size_t>(kCallers) + 1);
  EXPECT_EQ(b[0].second, std::vector<std::string>{"a"});
  for (int k = 1; k <= kCallers; ++k) {
    const std::string c = "c" + std::to_string(k);
    EXPECT_EQ(b[static_cast<std::size_t>(k)].second, std::vector<std::string>{c});
    // Its own line and kMostBatches more by the first holder, the last by its own caller.
    EXPECT_EQ(b[static_cast<std::size_t>(k)].first, k < kCallers ? ids["a"] : ids[c]) << c;
  }
  EXPECT_FALSE(role.state().held);
}

// Threads writing as fast as they can: no two deliveries overlap, every line is written exactly
// once, each thread's lines in its order, and each before its write returns. What the deliveries
// share is plain but for the lock the writers read it under, so ThreadSanitizer sees any
// delivery it cannot order.
TEST(WriterRole, ManyWritersNeitherOverlapNorLoseNorReorderTheirLines) {
  constexpr int kThreads = 8;
  constexpr int kEach = 3000;
  Role role;
  std::mutex m;
  std::vector<std::vector<int>> written(kThreads);
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  auto deliver = [&](Role::Lines lines) {
    if (inside.fetch_add(1) != 0) overlapped = true;
    {
      std::lock_guard lk(m);
      for (const Message& l : lines) {
        written[static_cast<std::size_t>(l.skip)].push_back(std::stoi(std::string(l.msg)));
      }
    }
    inside.fetch_sub(1);
  };
  std::atomic<bool> lateLine{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string text = std::to_string(i);
        ASSERT_TRUE(role.write(Message{text, t, log::INFO}, deliver));
        std::lock_guard lk(m);
        const auto& mine = written[static_cast<std::size_t>(t)];
        if (mine.empty() || mine.back() != i) lateLine = true;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(overlapped);
  EXPECT_FALSE(lateLine);
  for (int t = 0; t < kThreads; ++t) {
    const auto& mine = written[static_cast<std::size_t>(t)];
    ASSERT_EQ(mine.size(), static_cast<std::size_t>(kEach)) << t;
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(mine[static_cast<std::size_t>(i)], i) << t;
  }
}

// The close comes while a line is held at its output and callers wait behind it: their lines are
// written before the close returns, and every later write is dropped at once.
TEST(WriterRole, CloseWritesTheWaitingLinesThenDropsEveryLaterOne) {
  Role role;
  Recording rec;
  rec.closeGate();
  GatedBatches deliver{rec};
  std::vector<std::thread> callers;
  const std::vector<std::string> texts{"held", "w1", "w2"};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    callers.emplace_back([&, i] { EXPECT_TRUE(role.write(line(texts[i]), deliver)); });
    if (i == 0) {
      ASSERT_TRUE(rec.waitAtGate(1));
    } else {
      ASSERT_TRUE(eventually([&] { return role.state().parked == static_cast<int>(i); }));
    }
  }
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    role.close(deliver);
    closed = true;
  });
  ASSERT_TRUE(eventually([&] { return role.state().parked == 3; }));
  EXPECT_FALSE(closed);
  rec.openGate();
  closer.join();
  for (auto& t : callers) t.join();
  EXPECT_EQ(deliver.taken(), (std::vector<std::vector<std::string>>{{"held"}, {"w1", "w2"}}));
  EXPECT_TRUE(role.state().closed);
  const std::string late = "late";
  EXPECT_FALSE(role.write(line(late), deliver));
  EXPECT_EQ(deliver.taken().size(), 2u);
}

TEST(WriterRole, CloseWithNothingUnderWayClosesAtOnce) {
  Role role;
  int delivered = 0;
  auto deliver = [&](Role::Lines) { ++delivered; };
  role.close(deliver);
  const std::string text = "after";
  EXPECT_FALSE(role.write(line(text), deliver));
  EXPECT_EQ(delivered, 0);
  EXPECT_TRUE(role.state().closed);
}

// Writers meet the close round after round: every accepted line is written, none after the
// close has returned, and no delivery overlaps another.
TEST(WriterRole, WritersMeetingTheCloseLoseNoAcceptedLine) {
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    Role role;
    int delivered = 0;  // only the holder touches it
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::atomic<bool> closed{false};
    std::atomic<bool> late{false};
    auto deliver = [&](Role::Lines lines) {
      if (inside.fetch_add(1) != 0) overlapped = true;
      if (closed.load()) late = true;
      delivered += static_cast<int>(lines.size());
      inside.fetch_sub(1);
    };
    std::atomic<int> accepted{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([&] {
        const std::string text = "x";
        while (role.write(line(text), deliver)) accepted.fetch_add(1);
      });
    }
    ASSERT_TRUE(eventually([&] { return accepted.load() >= 200; }));
    role.close(deliver);
    closed = true;
    for (auto& t : writers) t.join();
    EXPECT_FALSE(overlapped);
    EXPECT_FALSE(late);
    EXPECT_EQ(delivered, accepted.load());
  }
}

// A delivery that throws: its exception reaches the caller whose thread wrote the batch (here
// the first, which writes what queued during its own line), the callers of the batch are let
// go, and the role is free for the next line.
TEST(WriterRole, ADeliveryThatThrowsLetsItsBatchGoAndFreesTheRole) {
  Role role;
  Recording rec;
  rec.closeGate();
  std::atomic<int> calls{0};
  auto deliver = [&](Role::Lines lines) {
    if (calls.fetch_add(1) == 0) rec.passGate();
    if (std::string(lines.front().msg) != "fine") throw std::runtime_error("output failed");
  };
  std::atomic<int> threw{0};
  const auto write = [&](const std::string& text) {
    try {
      role.write(line(text), deliver);
    } catch (const std::runtime_error&) {
      threw.fetch_add(1);
    }
  };
  std::thread first([&] { write("fine"); });
  ASSERT_TRUE(rec.waitAtGate(1));
  std::vector<std::thread> queued;
  for (int i = 0; i < 2; ++i) queued.emplace_back([&] { write("bad"); });
  ASSERT_TRUE(eventually([&] { return role.state().parked == 2; }));
  rec.openGate();
  first.join();
  for (auto& t : queued) t.join();
  EXPECT_EQ(threw.load(), 1);
  EXPECT_EQ(calls.load(), 2);  // the line, then the two queued as one batch
  EXPECT_FALSE(role.state().held);
  int after = 0;
  auto count = [&](Role::Lines) { ++after; };
  const std::string fine = "fine";
  EXPECT_TRUE(role.write(line(fine), count));
  EXPECT_EQ(after, 1);
}

}  // namespace
}  // namespace wstest::logtest
