// Info through a Logger with a file output, beside the physical limit (a raw write() loop of
// lines of the same length) and spdlog's async logger flushing every message.
//
// Run: logger_bench [--benchmark_filter=...] [--benchmark_min_time=2]; the log files go to $TMPDIR
// (default /tmp). Lines per second is items_per_second. A buffered logger may still hold up to
// its capacity of lines when a run ends; runs are long enough for that to stay below 1%.

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include "wstest/log/log.hpp"  // as a program using the library includes it

namespace {

namespace log = wstest::log;

std::string benchFile(const std::string& name) {
  const char* dir = std::getenv("TMPDIR");
  const std::string path = std::string(dir != nullptr ? dir : "/tmp") + "/logger_bench." + name;
  std::filesystem::remove(path);
  return path;
}

// The same message in every contestant; "[I] " and a 20-byte header come on top.
#define BENCH_FORMAT "request {} from {} answered in {} us"
constexpr const char* kPeer = "127.0.0.1:52814";

void writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w <= 0) std::abort();
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// The plainest file output: header, message, line feed, one write().
class PlainFileOutput : public log::LoggerInterface {
 public:
  ~PlainFileOutput() override { Destroy(); }
  void Destroy() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void Flush() override {}
  log::Err Init(std::string_view config) override {
    fd_ = ::open(std::string(config).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0660);
    return fd_ < 0 ? log::Err("open failed") : log::Err();
  }
  log::Err WriteMsg(std::string_view msg, std::int32_t, std::int32_t) override {
    const std::time_t now = std::time(nullptr);
    if (now != second_) {
      std::tm tm{};
      localtime_r(&now, &tm);
      std::strftime(header_, sizeof header_, "%Y/%m/%d %H:%M:%S ", &tm);
      second_ = now;
    }
    line_.assign(header_, 20);
    line_.append(msg);
    line_ += '\n';
    writeAll(fd_, line_.data(), line_.size());
    return log::Err();
  }

 private:
  int fd_ = -1;
  std::time_t second_ = -1;
  char header_[21] = {};
  std::string line_;
};

// Writes nothing: what remains is formatting and the hand-over itself.
class NullOutput : public log::LoggerInterface {
 public:
  void Destroy() override {}
  void Flush() override {}
  log::Err Init(std::string_view) override { return log::Err(); }
  log::Err WriteMsg(std::string_view msg, std::int32_t, std::int32_t) override {
    benchmark::DoNotOptimize(msg.data());
    return log::Err();
  }
};

const bool kRegistered = [] {
  log::Register("bench-plain", [] { return std::make_unique<PlainFileOutput>(); });
  log::Register("bench-null", [] { return std::make_unique<NullOutput>(); });
  return true;
}();

void rawWrite(benchmark::State& state) {
  static int fd = -1;
  if (state.thread_index() == 0) {
    fd = ::open(benchFile("raw").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0660);
  }
  const std::string line =
      "2026/12/15 16:28:16 [I] " + fmt::format(BENCH_FORMAT, 123456, kPeer, 42) + "\n";
  for (auto _ : state) writeAll(fd, line.data(), line.size());
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    ::close(fd);
    std::filesystem::remove(benchFile("raw"));
  }
}

// range(0): queue capacity; range(1): output 0 plain file, 1 the library's file writer,
// 2 none (the hand-over alone).
enum Output { plain, file_writer, none };

void loggerInfo(benchmark::State& state) {
  static std::unique_ptr<log::Logger> logger;
  if (state.thread_index() == 0) {
    logger = log::makeLogger(state.range(0));
    const std::string path = benchFile("logger");
    log::Err err;
    switch (state.range(1)) {
      case plain: err = logger->SetLogger("bench-plain", path); break;
      case file_writer:
        err = logger->SetLogger("file", fmt::format(R"({{"filename":"{}","rotate":false}})", path));
        break;
      default: err = logger->SetLogger("bench-null", "");
    }
    if (err) state.SkipWithError(err.text().c_str());
  }
  int i = 0;
  for (auto _ : state) logger->Info(BENCH_FORMAT, ++i, kPeer, 42);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    logger->Close();
    logger.reset();
    std::filesystem::remove(benchFile("logger"));
  }
}

void spdlogAsync(benchmark::State& state) {
  static std::shared_ptr<spdlog::logger> logger;
  if (state.thread_index() == 0) {
    spdlog::init_thread_pool(8192, 1);
    logger = spdlog::basic_logger_mt<spdlog::async_factory>("bench", benchFile("spdlog"), true);
    logger->set_pattern("%Y/%m/%d %H:%M:%S %v");
    logger->flush_on(spdlog::level::trace);
  }
  int i = 0;
  for (auto _ : state) logger->info("[I] " BENCH_FORMAT, ++i, kPeer, 42);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    logger.reset();
    spdlog::shutdown();  // drains the queue
    std::filesystem::remove(benchFile("spdlog"));
  }
}

// Each run lasts --benchmark_min_time (Google Benchmark's default, 0.5 s, unless given):
// bench/logger_ab.py alternates many short runs of the builds it compares.
BENCHMARK(rawWrite)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(spdlogAsync)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(loggerInfo)
    ->ArgNames({"capacity", "output"})
    ->ArgsProduct({{0, 8192}, {plain, file_writer, none}})
    ->ThreadRange(1, 8)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
