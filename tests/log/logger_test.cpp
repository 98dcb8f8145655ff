// The logger core: message texts and caller annotations, the hand-over queue, Close, the
// logging functions, NewLogger in its three forms, CloseAll and the aborts.
//
// The list of loggers is process-wide and only grows, so every test that calls NewLogger runs
// in a death-test child (re-executed binary) and reports through event files that the parent
// reads.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log/console.hpp"
#include "log/detail/logger_access.hpp"
#include "log/file.hpp"
#include "log/log.hpp"
#include "tests/log/recording_output.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_lines.hpp"
#include "tests/support/platform.hpp"
#include "tests/support/temp_dir.hpp"

namespace wstest::log {
namespace {

using testing::eventually;
using testing::Recording;
using testing::recording;

const bool kAdaptersRegistered = [] {
  auto factory = [] { return std::make_unique<testing::RecordingOutput>(); };
  Register("test-recording", factory);
  Register("test-recording-b", factory);
  return true;
}();

// A logger (not listed) whose one output records into a fresh Recording.
struct Recorded {
  std::unique_ptr<Logger> logger;
  Recording* rec = nullptr;
};

std::string uniqueName() {
  static std::atomic<int> n{0};
  return "rec" + std::to_string(n.fetch_add(1));
}

Recorded recordingLogger(std::int64_t capacity, nlohmann::json config = nlohmann::json::object(),
                         const char* adapter = "test-recording") {
  const std::string name = uniqueName();
  config["name"] = name;
  Recorded r{makeLogger(capacity), &recording(name)};
  EXPECT_FALSE(r.logger->SetLogger(adapter, config.dump()));
  return r;
}

std::string writeEvent(int level, int skip, const std::string& msg) {
  return fmt::format("write {} {} {}", level, skip, msg);
}

// What the callers of the logger's queue are doing now.
detail::QueueState queue(const Recorded& r) { return detail::LoggerAccess::queueState(*r.logger); }

// Whether `first` comes before `second` among the events.
bool before(const std::vector<std::string>& events, const std::string& first,
            const std::string& second) {
  const auto a = std::find(events.begin(), events.end(), first);
  const auto b = std::find(events.begin(), events.end(), second);
  return a != events.end() && b != events.end() && a < b;
}

// Helpers named so that annotations show whose frame they picked.
// Each k...Line is the line of the logging call in the function just below it.
// clang-format off
constexpr int kMethodErrorLine = __LINE__ + 1;
void methodErrorCaller(Logger& l) { l.Error(2, "from {}", "caller"); }
constexpr int kEmptyLine = __LINE__ + 1;
void emptyErrorCaller(Logger& l) { l.Error(2, ""); }
constexpr int kVerbatimLine = __LINE__ + 1;
void methodErrorVerbatim(Logger& l, std::string_view text) { l.Error(2, Verbatim{text}); }
// clang-format on

TEST(LoggerText, MethodsBuildMarkFormatAndAnnotation) {
  Recorded r = recordingLogger(0);
  r.logger->Info("a {} b {}", 1, "x");
  r.logger->Info("");
  methodErrorCaller(*r.logger);
  emptyErrorCaller(*r.logger);
  methodErrorVerbatim(*r.logger, "{} %d %s {");
  r.logger->Error(9, "");
  r.logger->Info(Verbatim{"{} %d {"});
  r.logger->Close();

  const std::string at = ".../log/logger_test.cpp";
  EXPECT_EQ(
      r.rec->events(),
      (std::vector<std::string>{
          "init",
          writeEvent(INFO, 0, "[I] a 1 b x"),
          writeEvent(INFO, 0, "[I] "),
          writeEvent(
              ERROR, 2,
              fmt::format("[{}:{} methodErrorCaller()] [E] from caller", at, kMethodErrorLine)),
          writeEvent(ERROR, 2, fmt::format("[{}:{} emptyErrorCaller()] [E] ", at, kEmptyLine)),
          writeEvent(
              ERROR, 2,
              fmt::format("[{}:{} methodErrorVerbatim()] [E] {{}} %d %s {{", at, kVerbatimLine)),
          writeEvent(ERROR, 9, "[E] "),
          writeEvent(INFO, 0, "[I] {} %d {"),
          "flush",
          "destroy",
      }));
}

// A value that fmt formats through a formatter of its own.
struct Tagged {
  int n;
};

}  // namespace
}  // namespace wstest::log

template <>
struct fmt::formatter<wstest::log::Tagged> : fmt::formatter<std::string_view> {
  auto format(const wstest::log::Tagged& t, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(fmt::format("tag{}", t.n), ctx);
  }
};

namespace wstest::log {
namespace {

// Info writes what fmt makes of the same format and arguments: the bare "{}" fields it lays
// out itself, from every kind of value, and each form it leaves to fmt whole.
TEST(LoggerText, InfoFormatsEachMessageAsFmtDoes) {
  Recorded r = recordingLogger(0);
  std::vector<std::string> want;
#define INFO_LIKE_FMT(...)     \
  r.logger->Info(__VA_ARGS__); \
  want.push_back("[I] " + fmt::format(__VA_ARGS__))
  const std::string text = "str";
  const int x = 7;
  INFO_LIKE_FMT("plain text, no fields");
  INFO_LIKE_FMT("{}", 0);
  INFO_LIKE_FMT("{}{}", "", std::string_view());
  INFO_LIKE_FMT("ints {} {} {} {} .", -2147483647 - 1, 4294967295u, -9223372036854775807LL - 1,
                18446744073709551615ULL);
  INFO_LIKE_FMT("{} {} {} {}", static_cast<short>(-3), static_cast<unsigned char>(200), 5L, 6UL);
  INFO_LIKE_FMT("strings {}|{}|{}|{}", text, std::string_view("view"), "literal", text.c_str());
  INFO_LIKE_FMT("{} {} {} {} {} {}", true, 'c', 1.5, 0.1f, 1e300, static_cast<const void*>(&x));
  INFO_LIKE_FMT("{} and {}", Tagged{1}, Tagged{2});
  INFO_LIKE_FMT("{}{}{}{}{}{}{}{}", 1, 2, 3, 4, 5, 6, 7, 8);       // as many fields as a plan holds
  INFO_LIKE_FMT("{}{}{}{}{}{}{}{}{}", 1, 2, 3, 4, 5, 6, 7, 8, 9);  // one more
  INFO_LIKE_FMT("{:>5}|{:x}|{:>8}", 42, 255, Tagged{3});
  INFO_LIKE_FMT("{1} {0}", "a", "b");
  INFO_LIKE_FMT("{{}} {{{}}} }}", 5);
  INFO_LIKE_FMT("{} but not the second", 1, 2);
#undef INFO_LIKE_FMT
  const char* const null = nullptr;
  r.logger->Info("null {}", null);  // fmt refuses it; the message is kept with fmt's reason
  want.push_back("[I] null {} (format error: string pointer is null)");
  r.logger->Close();
  EXPECT_EQ(r.rec->messages(), want);
}

TEST(LoggerText, SkipOneNamesTheMethodErrorInTheHeader) {
  Recorded r = recordingLogger(0);
  r.logger->Error(1, "x");
  r.logger->Close();
  const std::vector<std::string> m = r.rec->messages();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_TRUE(m[0].starts_with("[log/log.hpp:")) << m[0];
  EXPECT_TRUE(m[0].ends_with(" Error()] [E] x")) << m[0];
}

TEST(LoggerText, AnnotationFromTheChainOfFrames) {
  const char* k20 = "abcdefghij/lmnop.cpp";
  const char* k21 = "0abcdefghij/lmnop.cpp";
  const detail::CallChain chain =
      detail::CallChain(detail::Frame{k21, 30, "outer"}).withInner(detail::Frame{k20, 20, "inner"});
  const detail::CallChain unknownFunctions = detail::CallChain(detail::Frame{"a.cpp", 2, ""})
                                                 .withInner(detail::Frame{"b.cpp", 1, nullptr});
  struct Case {
    int skip;
    int level;
    const detail::CallChain* chain;
    std::string want;
  };
  const Case cases[] = {
      {1, ERROR, &chain, "[abcdefghij/lmnop.cpp:20 inner()] m"},     // exactly 20 bytes: whole
      {2, ERROR, &chain, "[...abcdefghij/lmnop.cpp:30 outer()] m"},  // 21 bytes: "..." + 20
      {2, CRITICAL, &chain, "[...abcdefghij/lmnop.cpp:30 outer()] m"},
      {2, FATAL, &chain, "[...abcdefghij/lmnop.cpp:30 outer()] m"},
      {3, ERROR, &chain, "m"},   // beyond the known frames
      {-1, ERROR, &chain, "m"},  // no such frame either
      {1, WARN, &chain, "m"},    // no annotation below ERROR
      {1, TRACE, &chain, "m"},
      {1, ERROR, &unknownFunctions, "[b.cpp:1 ?()] m"},
      {2, ERROR, &unknownFunctions, "[a.cpp:2 ?()] m"},
  };
  Recorded r = recordingLogger(16);
  for (const Case& c : cases) {
    detail::LoggerAccess::writerMsg(*r.logger, c.skip, c.level, "m", *c.chain);
  }
  r.logger->Close();
  std::vector<std::string> want{"init"};
  for (const Case& c : cases) want.push_back(writeEvent(c.level, c.skip, c.want));
  want.insert(want.end(), {"flush", "destroy"});
  EXPECT_EQ(r.rec->events(), want);
}

TEST(LoggerText, SkipZeroIsWriterMsgItself) {
  Recorded r = recordingLogger(0);
  detail::LoggerAccess::writerMsg(*r.logger, 0, ERROR, "m", detail::CallChain{});
  r.logger->Close();
  const std::vector<std::string> m = r.rec->messages();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_TRUE(m[0].starts_with("[log/log.cpp:")) << m[0];
  EXPECT_TRUE(m[0].ends_with(" writerMsg()] m")) << m[0];
}

TEST(LoggerQueue, CapacityZeroReturnsOnlyOnceItsOwnRecordIsWritten) {
  Recorded r = recordingLogger(0);
  for (int k = 0; k < 200; ++k) {
    r.logger->Info("{}", k);
    const std::vector<std::string> m = r.rec->messages();
    ASSERT_EQ(m.size(), static_cast<std::size_t>(k + 1));
    ASSERT_EQ(m.back(), fmt::format("[I] {}", k));
  }
  r.logger->Close();
}

TEST(LoggerQueue, CapacityZeroParksACallerWhileAnotherRecordIsWritten) {
  for (const std::int64_t capacity : {0, 4}) {
    SCOPED_TRACE(capacity);
    Recorded r = recordingLogger(capacity, {{"gate", true}});
    r.rec->closeGate();
    // From threads of their own: at capacity 0 a caller may be the one that writes.
    std::thread first([&] {
      r.logger->Info("first");
      r.rec->add("returned first");
    });
    ASSERT_TRUE(r.rec->waitAtGate(1));
    std::thread second([&] {
      r.logger->Info("second");
      r.rec->add("returned second");
    });
    if (capacity == 0) {
      ASSERT_TRUE(eventually([&] { return queue(r).parkedProducers == 1; }));
      // The first record is held by its output and the second caller waits for it: neither
      // call has returned.
      EXPECT_EQ(r.rec->events(), std::vector<std::string>{"init"});
    } else {
      second.join();  // a buffered queue takes the record and lets the caller go
      EXPECT_EQ(queue(r).queued, 1u);
    }
    r.rec->openGate();
    first.join();
    if (second.joinable()) second.join();
    r.logger->Close();
    EXPECT_EQ(r.rec->messages(), (std::vector<std::string>{"[I] first", "[I] second"}));
    const std::vector<std::string> e = r.rec->events();
    EXPECT_TRUE(before(e, writeEvent(INFO, 0, "[I] second"), "destroy"));
    if (capacity == 0) {
      EXPECT_TRUE(before(e, writeEvent(INFO, 0, "[I] first"), "returned first"));
      EXPECT_TRUE(before(e, writeEvent(INFO, 0, "[I] second"), "returned second"));
    }
  }
}

TEST(LoggerQueue, CloseWritesQueuedRecordsInOrderThenFlushesAndDestroysEachOutput) {
  Recorded r = recordingLogger(64, {{"gate", true}});
  const std::string other = uniqueName();
  ASSERT_FALSE(r.logger->SetLogger("test-recording-b", nlohmann::json{{"name", other}}.dump()));
  Recording& b = recording(other);
  r.rec->closeGate();
  r.logger->Info("0");
  // The dispatcher holds record 0 at the gate, so the others stay queued.
  ASSERT_TRUE(r.rec->waitAtGate(1));
  for (int i = 1; i < 20; ++i) r.logger->Info("{}", i);
  std::thread closer([&] { r.logger->Close(); });
  // Close's stop is handed over while records still wait: Close itself must write them.
  ASSERT_TRUE(eventually([&] { return queue(r).stopping; }));
  EXPECT_EQ(queue(r).queued, 19u);
  r.rec->openGate();
  closer.join();

  std::vector<std::string> want;
  for (int i = 0; i < 20; ++i) want.push_back(fmt::format("[I] {}", i));
  EXPECT_EQ(r.rec->messages(), want);
  EXPECT_EQ(b.messages(), want);
  // Outputs are flushed and destroyed one after the other, after every record.
  const auto ra = r.rec->events();
  const auto rb = b.events();
  ASSERT_GE(ra.size(), 2u);
  ASSERT_GE(rb.size(), 2u);
  EXPECT_EQ((std::vector<std::string>{ra[ra.size() - 2], ra.back()}),
            (std::vector<std::string>{"flush", "destroy"}));
  EXPECT_EQ((std::vector<std::string>{rb[rb.size() - 2], rb.back()}),
            (std::vector<std::string>{"flush", "destroy"}));
}

// Close comes while the output holds a record and three more callers wait: for their line to be
// written (capacity 0) or, but the one that finds room, for room (capacity 1). Close writes them
// all before it flushes and destroys; a call after Close is dropped.
TEST(LoggerQueue, CallersWaitingWhenCloseArrivesAreWrittenAndLaterOnesDropped) {
  struct Case {
    std::int64_t capacity;
    int parked;  // of the three late callers; the others are queued
  };
  const Case cases[] = {{0, 3}, {1, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capacity);
    Recorded r = recordingLogger(c.capacity, {{"gate", true}});
    r.rec->closeGate();
    std::thread taken([&] { r.logger->Info("taken"); });
    ASSERT_TRUE(r.rec->waitAtGate(1));
    std::vector<std::thread> late;
    for (int i = 0; i < 3; ++i) {
      late.emplace_back([&] {
        r.logger->Info("late");
        r.rec->add("returned late");
      });
    }
    ASSERT_TRUE(eventually([&] {
      const detail::QueueState s = queue(r);
      return s.parkedProducers == c.parked && s.queued == static_cast<std::size_t>(3 - c.parked);
    }));
    std::thread closer([&] { r.logger->Close(); });
    ASSERT_TRUE(eventually([&] { return queue(r).stopping; }));
    r.rec->openGate();
    closer.join();
    for (auto& t : late) t.join();
    taken.join();
    r.logger->Info("after close");  // returns at once, written nowhere
    EXPECT_EQ(r.rec->messages(),
              (std::vector<std::string>{"[I] taken", "[I] late", "[I] late", "[I] late"}));
    const std::vector<std::string> e = r.rec->events();
    // The output's own events end with its destruction (the callers' returns may come later).
    const auto lastOfOutput = std::find_if(
        e.rbegin(), e.rend(), [](const std::string& ev) { return !ev.starts_with("returned"); });
    ASSERT_NE(lastOfOutput, e.rend());
    EXPECT_EQ(*lastOfOutput, "destroy");
    if (c.capacity == 0) {
      // Each returned only once its line was written.
      EXPECT_LT(std::find(e.begin(), e.end(), writeEvent(INFO, 0, "[I] late")),
                std::find(e.begin(), e.end(), "returned late"));
    }
  }
}

TEST(LoggerQueue, AFailingOutputIsReportedOnStdoutAndTheOthersStillGetTheRecord) {
  Recorded r = recordingLogger(0, {{"fail", "disk {full} 100%"}});
  const std::string other = uniqueName();
  ASSERT_FALSE(r.logger->SetLogger("test-recording-b", nlohmann::json{{"name", other}}.dump()));
  const testing::TempDir dir;
  testing::StreamCapture capture(testing::StdStream::out, dir.path() / "stdout");
  r.logger->Info("one");
  r.logger->Info("two");
  r.logger->Close();
  const std::string out = capture.finish();
  EXPECT_EQ(out,
            "ERROR, unable to WriteMsg: disk {full} 100%\n"
            "ERROR, unable to WriteMsg: disk {full} 100%\n");
  EXPECT_EQ(recording(other).messages(), (std::vector<std::string>{"[I] one", "[I] two"}));
  EXPECT_EQ(r.rec->messages(), (std::vector<std::string>{"[I] one", "[I] two"}));
}

TEST(LoggerQueue, AFailureInsideABatchIsReportedForItsMessageAndTheBatchGoesOn) {
  Recorded r = recordingLogger(16, {{"gate", true}, {"fail_on", "bad"}});
  const std::string other = uniqueName();
  ASSERT_FALSE(r.logger->SetLogger("test-recording-b", nlohmann::json{{"name", other}}.dump()));
  r.rec->closeGate();
  r.logger->Info("ok 0");
  // The dispatcher holds record 0 at the gate: the next ones queue up and go out as one batch.
  ASSERT_TRUE(r.rec->waitAtGate(1));
  for (const char* m : {"bad 1", "ok 2", "bad 3", "ok 4"}) r.logger->Info("{}", m);
  ASSERT_EQ(queue(r).queued, 4u);
  const testing::TempDir dir;
  testing::StreamCapture capture(testing::StdStream::out, dir.path() / "stdout");
  r.rec->openGate();
  r.logger->Close();
  EXPECT_EQ(capture.finish(),
            "ERROR, unable to WriteMsg: refused [I] bad 1\n"
            "ERROR, unable to WriteMsg: refused [I] bad 3\n");
  const std::vector<std::string> all{"[I] ok 0", "[I] bad 1", "[I] ok 2", "[I] bad 3", "[I] ok 4"};
  EXPECT_EQ(r.rec->messages(), all) << "the failing output is given the rest of the batch";
  EXPECT_EQ(recording(other).messages(), all);
}

TEST(LoggerQueue, ConcurrentProducersLoseNothingAndKeepTheirOrder) {
  constexpr int kThreads = 6;
  constexpr int kEach = 1500;
  for (const std::int64_t capacity : {0, 7, 8192}) {
    SCOPED_TRACE(capacity);
    Recorded r = recordingLogger(capacity);
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
      producers.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) r.logger->Info("{} {}", t, i);
      });
    }
    for (auto& p : producers) p.join();
    r.logger->Close();
    std::vector<int> next(kThreads, 0);
    std::size_t n = 0;
    for (const std::string& m : r.rec->messages()) {
      int t = -1;
      int i = -1;
      ASSERT_EQ(std::sscanf(m.c_str(), "[I] %d %d", &t, &i), 2) << m;
      ASSERT_TRUE(t >= 0 && t < kThreads) << m;
      ASSERT_EQ(i, next[static_cast<std::size_t>(t)]++) << m;
      ++n;
    }
    EXPECT_EQ(n, static_cast<std::size_t>(kThreads * kEach));
  }
}

// ---- line groups ----

std::vector<std::string> batchesAndMessages(const Recording& rec) {
  std::vector<std::string> out;
  for (const std::string& e : rec.events()) {
    if (e.rfind("batch ", 0) == 0) out.push_back(e);
  }
  for (const std::string& m : rec.messages()) out.push_back(m);
  return out;
}

TEST(LineGroup, ItsLinesGoOutAsOneBatchPerLoggerWhenTheOutermostGroupEnds) {
  Recorded a = recordingLogger(0, {{"batches", true}});
  Recorded b = recordingLogger(0, {{"batches", true}}, "test-recording-b");
  Recorded buffered = recordingLogger(16);
  {
    const LineGroup outer;
    a.logger->Info("one {}", 1);
    {
      const LineGroup inner;
      b.logger->Info("to b");
      a.logger->Error(1, "two");
    }
    // A buffered logger takes its line when it is logged, group or not.
    buffered.logger->Info("at once");
    EXPECT_TRUE(buffered.rec->waitFor([](const std::vector<std::string>& e) {
      return std::find(e.begin(), e.end(), writeEvent(INFO, 0, "[I] at once")) != e.end();
    }));
    a.logger->Info("three");
    EXPECT_EQ(a.rec->events(), std::vector<std::string>{"init"});
    EXPECT_EQ(b.rec->events(), std::vector<std::string>{"init"});
  }
  const std::vector<std::string> got = batchesAndMessages(*a.rec);
  ASSERT_EQ(got.size(), 4U) << ::testing::PrintToString(got);
  EXPECT_EQ(got[0], "batch 3");
  EXPECT_EQ(got[1], "[I] one 1");
  EXPECT_NE(got[2].find("[E] two"), std::string::npos) << got[2];
  EXPECT_EQ(got[3], "[I] three");
  EXPECT_EQ(batchesAndMessages(*b.rec), (std::vector<std::string>{"batch 1", "[I] to b"}));
  // Outside a group a line is written before its call returns again.
  a.logger->Info("alone");
  EXPECT_EQ(a.rec->messages().back(), "[I] alone");
}

// Groups of three lines from several threads at once: every group's lines side by side in the
// output, each thread's groups in their order, nothing lost.
TEST(LineGroup, GroupsOfManyThreadsStayWholeAndInOrder) {
  constexpr int kThreads = 6;
  constexpr int kGroups = 400;
  Recorded r = recordingLogger(0);
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kGroups; ++i) {
        const LineGroup g;
        for (int k = 0; k < 3; ++k) r.logger->Info("{} {} {}", t, i, k);
      }
    });
  }
  for (auto& p : producers) p.join();
  r.logger->Close();
  const std::vector<std::string> lines = r.rec->messages();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kGroups * 3));
  std::vector<int> next(kThreads, 0);
  for (std::size_t n = 0; n < lines.size(); n += 3) {
    int t = -1;
    int i = -1;
    int k = -1;
    ASSERT_EQ(std::sscanf(lines[n].c_str(), "[I] %d %d %d", &t, &i, &k), 3) << lines[n];
    ASSERT_TRUE(t >= 0 && t < kThreads && k == 0) << lines[n];
    ASSERT_EQ(i, next[static_cast<std::size_t>(t)]++) << lines[n];
    for (int j = 1; j < 3; ++j) {
      EXPECT_EQ(lines[n + j], fmt::format("[I] {} {} {}", t, i, j)) << "after " << lines[n];
    }
  }
}

TEST(LineGroup, CloseInItsThreadWritesItFirstAndAnotherThreadsCloseDropsIt) {
  Recorded own = recordingLogger(0);
  {
    const LineGroup g;
    own.logger->Info("before the close");
    own.logger->Close();
    EXPECT_EQ(own.rec->messages(), std::vector<std::string>{"[I] before the close"});
    own.logger->Info("after the close");
  }
  EXPECT_EQ(own.rec->events(),
            (std::vector<std::string>{"init", writeEvent(INFO, 0, "[I] before the close"), "flush",
                                      "destroy"}));
  Recorded other = recordingLogger(0);
  {
    const LineGroup g;
    other.logger->Info("logged before the close, written after it");
    std::thread([&] { other.logger->Close(); }).join();
  }
  EXPECT_EQ(other.rec->events(), (std::vector<std::string>{"init", "flush", "destroy"}));
}

// ---- the listed loggers, process-wide: run in children ----

// A directory shared by the parent and its re-executed death-test children.
// The parent makes it and removes it at its end; a child finds it through the environment and
// ends without running destructors.
const std::filesystem::path& sharedDir() {
  static const std::filesystem::path kDir = [] {
    constexpr const char* kVar = "WSTEST_LOGGER_TEST_DIR";
    if (const char* d = std::getenv(kVar)) return std::filesystem::path(d);
    static const testing::TempDir kMade;
    testing::setEnvironment(kVar, kMade.path().string().c_str());
    return kMade.path();
  }();
  return kDir;
}

class ListedLoggersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Threads run in this process: re-execute instead of forking.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
  // A fresh file for the events of `tag`: what an earlier run of the test (--gtest_repeat)
  // left there is removed.
  static std::string eventsFile(const std::string& tag) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::filesystem::path file = sharedDir() / (std::string(info->name()) + "." + tag);
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    return file.string();
  }
  static std::string fileConfig(const std::string& path) {
    return nlohmann::json{{"file", path}}.dump();
  }
  static std::vector<std::string> readEvents(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

using ListedLoggersDeathTest = ListedLoggersTest;

// clang-format off
constexpr int kHandlerLine = __LINE__ + 1;
void handlerLike() { ErrorExt("request failed: {}", 42); }
constexpr int kErrorThreeLine = __LINE__ + 1;
void errorThreeCaller() { Error(3, "code {}", 7); }
constexpr int kFatalLine = __LINE__ + 1;
[[noreturn]] void fatalCaller(std::string_view errText) { Fatal(4, Verbatim{errText}); }
// clang-format on

TEST_F(ListedLoggersDeathTest, RegisterAndSetLoggerAbortWithStatusTwo) {
  EXPECT_EXIT(Register("fresh", loggerType{}), ::testing::ExitedWithCode(2),
              "^log: register provider is nil\n$");
  // The empty factory is refused before the name is looked at.
  EXPECT_EXIT(Register("console", loggerType{}), ::testing::ExitedWithCode(2),
              "^log: register provider is nil\n$");
  EXPECT_EXIT(Register("console", [] { return std::unique_ptr<LoggerInterface>(); }),
              ::testing::ExitedWithCode(2),
              "^log: register called twice for provider \"console\"\n$");
  EXPECT_EXIT(Register("file", [] { return std::unique_ptr<LoggerInterface>(); }),
              ::testing::ExitedWithCode(2), "^log: register called twice for provider \"file\"\n$");
  EXPECT_EXIT(NewLogger(0, "nope", "{}"), ::testing::ExitedWithCode(2),
              "^log: unknown adapter \"nope\" \\(forgotten register\\?\\)\n$");
  EXPECT_EXIT(makeLogger(-1), ::testing::ExitedWithCode(2), "^log: .*capacity -1");
}

TEST_F(ListedLoggersDeathTest, FatalWithoutLoggersEndsWithStatusOne) {
  EXPECT_EXIT(Fatal(4, "nothing listed {}", 1), ::testing::ExitedWithCode(1), "^$");
}

TEST_F(ListedLoggersDeathTest, FatalWritesToEveryListedLoggerThenFlushesAndDestroys) {
  const std::string a = eventsFile("a");
  const std::string b = eventsFile("b");
  EXPECT_EXIT(
      {
        NewLogger(0, "test-recording", fileConfig(a));
        NewLogger(16, "test-recording-b", fileConfig(b));
        fatalCaller("listen tcp: {} %d %s");
      },
      ::testing::ExitedWithCode(1), "");
  const std::string msg = fmt::format(
      ".../log/logger_test.cpp:{} fatalCaller()] [E] listen tcp: {{}} %d %s", kFatalLine);
  for (const std::string& f : {a, b}) {
    EXPECT_EQ(readEvents(f),
              (std::vector<std::string>{"init", "write 4 4 [" + msg, "flush", "destroy"}))
        << f;
  }
}

TEST_F(ListedLoggersDeathTest, FatalInsideALineGroupWritesTheGroupsLinesBeforeItsOwn) {
  const std::string a = eventsFile("a");
  EXPECT_EXIT(
      {
        NewLogger(0, "test-recording", fileConfig(a));
        const LineGroup g;
        Info("grouped {}", 1);
        fatalCaller("the end");
      },
      ::testing::ExitedWithCode(1), "");
  const std::string msg =
      fmt::format(".../log/logger_test.cpp:{} fatalCaller()] [E] the end", kFatalLine);
  EXPECT_EQ(readEvents(a), (std::vector<std::string>{"init", writeEvent(INFO, 0, "[I] grouped 1"),
                                                     "write 4 4 [" + msg, "flush", "destroy"}));
}

// Ends a child that hangs (a closer that never returns) instead of holding up the run; what
// the children do takes a few milliseconds.
void hangGuard() {
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::minutes(2));
    std::_Exit(5);
  }).detach();
}

TEST_F(ListedLoggersDeathTest, CloseAllTwiceThenFatalEndsOnceWithEveryQueuedLineWritten) {
  const std::string a = eventsFile("a");
  EXPECT_EXIT(
      {
        hangGuard();
        NewLogger(16, "test-recording", fileConfig(a));
        Info("one");
        Info("two");
        CloseAll();
        CloseAll();
        Info("after close");
        Fatal(4, "after close");
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(readEvents(a), (std::vector<std::string>{"init", "write 2 0 [I] one",
                                                     "write 2 0 [I] two", "flush", "destroy"}));
}

// Fatal closes every logger of the process, not only the listed ones: one that its caller
// owns writes what it holds and ends its dispatcher before the process ends.
TEST_F(ListedLoggersDeathTest, FatalClosesALoggerItsCallerOwnsToo) {
  const std::string listed = eventsFile("listed");
  const std::string owned = eventsFile("owned");
  EXPECT_EXIT(
      {
        hangGuard();
        NewLogger(0, "test-recording", fileConfig(listed));
        Logger* own = makeLogger(16).release();
        if (own->SetLogger("test-recording", fileConfig(owned))) std::_Exit(3);
        own->Info("held by the caller's logger");
        Fatal(4, "end");
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(readEvents(owned),
            (std::vector<std::string>{"init", "write 2 0 [I] held by the caller's logger", "flush",
                                      "destroy"}));
  const std::vector<std::string> events = readEvents(listed);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "destroy");
}

TEST_F(ListedLoggersDeathTest, LaterClosersAndFatalWaitForTheFirstCloser) {
  const std::string a = eventsFile("a");
  EXPECT_EXIT(
      {
        hangGuard();
        const std::string name = uniqueName();
        NewLogger(16, "test-recording",
                  nlohmann::json{{"file", a}, {"name", name}, {"gate", true}}.dump());
        Recording& rec = recording(name);
        rec.closeGate();
        Info("0");
        // The dispatcher holds record 0 at the gate; the others stay queued.
        if (!rec.waitAtGate(1)) std::_Exit(3);
        for (int i = 1; i < 5; ++i) Info("{}", i);
        std::atomic<int> returned{0};
        std::thread closer1([&] {
          CloseAll();
          ++returned;
        });
        std::thread closer2([&] {
          CloseAll();
          ++returned;
        });
        std::thread opener([&] {
          // A closer that does not wait for the one closing returns within this grace period;
          // so does a Fatal that does not wait, which ends the child before the gate opens.
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          if (returned != 0) std::_Exit(4);
          rec.openGate();
        });
        Fatal(4, "while closing");
      },
      ::testing::ExitedWithCode(1), "");
  std::vector<std::string> events = readEvents(a);
  // Fatal's own record is written when it came before the first closer's stop, else dropped.
  std::erase_if(events, [](const std::string& e) { return e.ends_with("[E] while closing"); });
  EXPECT_EQ(events, (std::vector<std::string>{"init", "write 2 0 [I] 0", "write 2 0 [I] 1",
                                              "write 2 0 [I] 2", "write 2 0 [I] 3",
                                              "write 2 0 [I] 4", "flush", "destroy"}));
}

TEST_F(ListedLoggersDeathTest, LoggingFunctionsReachTheListedLoggerWithTheirSkips) {
  const std::string a = eventsFile("a");
  EXPECT_EXIT(
      {
        NewLogger(0, "test-recording", fileConfig(a));
        Info("started {} on {}", "ws_server", "127.0.0.1:1");
        Info("");
        Info(Verbatim{"{} as it stands"});
        handlerLike();
        errorThreeCaller();
        Error(30, "too deep");
        detail::closeAllAndExit();
      },
      ::testing::ExitedWithCode(1), "");
  const std::string at = ".../log/logger_test.cpp";
  EXPECT_EQ(
      readEvents(a),
      (std::vector<std::string>{
          "init",
          "write 2 0 [I] started ws_server on 127.0.0.1:1",
          "write 2 0 [I] ",
          "write 2 0 [I] {} as it stands",
          fmt::format("write 4 3 [{}:{} handlerLike()] [E] request failed: 42", at, kHandlerLine),
          fmt::format("write 4 3 [{}:{} errorThreeCaller()] [E] code 7", at, kErrorThreeLine),
          "write 4 30 [E] too deep",
          "flush",
          "destroy",
      }));
}

// Fatal's own frame (skip 3) is named like every other frame: the name and "()", whatever the
// types of the arguments its template was made for. (One Fatal per test: each death test runs
// the test's body anew in its child.)
class FatalFrameDeathTest : public ListedLoggersTest {
 protected:
  template <typename... T>
  void expectFatalFrame(const std::string& text, detail::FormatAt<T...> format, const T&... v) {
    const std::string a = eventsFile("a");
    EXPECT_EXIT(
        {
          NewLogger(0, "test-recording", fileConfig(a));
          Fatal(3, format, v...);
        },
        ::testing::ExitedWithCode(1), "");
    const std::vector<std::string> events = readEvents(a);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_TRUE(events[1].starts_with("write 4 3 [log/log.hpp:")) << events[1];
    EXPECT_TRUE(events[1].ends_with(" Fatal()] [E] " + text)) << events[1];
  }
};

TEST_F(FatalFrameDeathTest, WithAnInt) { expectFatalFrame("code 7", "code {}", 7); }

TEST_F(FatalFrameDeathTest, WithStrings) {
  expectFatalFrame("name x y", "name {} {}", std::string("x"), std::string_view("y"));
}

TEST_F(ListedLoggersDeathTest, SecondNewLoggerForANameIsConfiguredButNotListed) {
  const std::string first = eventsFile("first");
  const std::string second = eventsFile("second");
  EXPECT_EXIT(
      {
        NewLogger(0, "test-recording", fileConfig(first));
        NewLogger(0, "test-recording", fileConfig(second));
        if (detail::loggers().size() != 1) std::_Exit(3);
        Info("only the first");
        detail::closeAllAndExit();
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(readEvents(first),
            (std::vector<std::string>{"init", "write 2 0 [I] only the first", "flush", "destroy"}));
  // It gets no line, yet the end of the process closes it too: no dispatcher is left running.
  EXPECT_EQ(readEvents(second), (std::vector<std::string>{"init", "flush", "destroy"}));
}

TEST_F(ListedLoggersDeathTest, RefusedConfigurationCallsFatalNamingTheLibrarysError) {
  const std::string a = eventsFile("a");
  EXPECT_EXIT(
      {
        NewLogger(0, "test-recording", fileConfig(a));
        NewLogger(0, "test-recording-b", R"({"init_error": "config must have filename"})");
      },
      ::testing::ExitedWithCode(1), "");
  const std::vector<std::string> events = readEvents(a);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_TRUE(events[1].starts_with("write 4 2 [log/log.hpp:")) << events[1];
  EXPECT_TRUE(events[1].ends_with(
      " Error()] [E] Fail to set logger (test-recording-b): config must have filename"))
      << events[1];
  EXPECT_EQ(events[3], "destroy");
}

TEST_F(ListedLoggersDeathTest, TypedOptionsListTheLoggerUnderTheAdapterName) {
  const std::string typedFile = eventsFile("typed.log");
  const std::string textFile = eventsFile("text.log");
  EXPECT_EXIT(
      {
        NewLogger(0, FileWriterOptions{.filename = typedFile, .level = INFO});
        NewLogger(0, ConsoleWriterOptions{.level = FATAL});  // writes nothing here
        // The name "file" is taken: configured, but not listed.
        NewLogger(0, "file", nlohmann::json{{"filename", textFile}}.dump());
        const std::vector<Logger*>& listed = detail::loggers();
        if (listed.size() != 2 || listed[0]->adapter() != "file" ||
            listed[1]->adapter() != "console") {
          std::_Exit(3);
        }
        Info("through the typed file output");
        detail::closeAllAndExit();
      },
      ::testing::ExitedWithCode(1), "^$");
  EXPECT_EQ(testing::logMessages(testing::readFile(typedFile)),
            std::vector<std::string>{"[I] through the typed file output"});
  EXPECT_EQ(testing::readFile(textFile), "");
}

TEST_F(ListedLoggersDeathTest, RefusedTypedOptionsCallFatalNamingTheLibrarysError) {
  const std::string a = eventsFile("a");
  EXPECT_EXIT(
      {
        NewLogger(0, "test-recording", fileConfig(a));
        NewLogger(0, FileWriterOptions{});
      },
      ::testing::ExitedWithCode(1), "");
  const std::vector<std::string> events = readEvents(a);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_TRUE(events[1].starts_with("write 4 2 [log/log.hpp:")) << events[1];
  EXPECT_TRUE(
      events[1].ends_with(" Error()] [E] Fail to set logger (file): config must have filename"))
      << events[1];
  EXPECT_EQ(events[3], "destroy");
}

TEST_F(ListedLoggersDeathTest, RefusedFirstConfigurationWritesNothing) {
  // The refused logger is listed but has no output, so the Fatal message goes nowhere.
  EXPECT_EXIT(NewLogger(0, "test-recording", R"({"init_error": "bad"})"),
              ::testing::ExitedWithCode(1), "^$");
}

}  // namespace
}  // namespace wstest::log
