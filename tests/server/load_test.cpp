// The service under many clients, through the executable: SIGTERM with requests in flight, and
// a bounded load over every route while the log file rotates.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "tests/server/traffic.hpp"
#include "tests/support/server_process.hpp"

namespace wstest::testing {
namespace {

using namespace std::chrono_literals;

const std::string kXml = "<?xml version=\"1.0\"?><data>load</data>";

ServerProcess::Options withTestData(std::filesystem::path executable = {}) {
  ServerProcess::Options o;
  o.prepare = [](const std::filesystem::path& dir) { writeFile(dir / "websocket-test.xml", kXml); };
  o.executable = std::move(executable);
  return o;
}

// The soft and hard "Max open files" of a process.
std::pair<std::string, std::string> openFilesLimit(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::strlen("Max open files")));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

// Sets this process's soft descriptor limit for the object's life (children inherit it).
struct SoftNoFile {
  rlimit saved{};
  explicit SoftNoFile(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit l = saved;
    l.rlim_cur = std::min(soft, saved.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &l);
  }
  ~SoftNoFile() { ::setrlimit(RLIMIT_NOFILE, &saved); }
};

TEST(Signal, SigtermWithRequestsInFlightKeepsTheLinesOfEveryAnsweredRequestWhole) {
  std::optional<ServerProcess> server;
  {
    const SoftNoFile low(1024);
    server.emplace(withTestData());
  }
  // The service took all the descriptors the system allows.
  const auto [soft, hard] = openFilesLimit(server->pid());
  EXPECT_EQ(soft, hard) << "soft limit left at " << soft;

  Traffic traffic(server->port(), kXml);
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int t = 0; t < 12; ++t) {
    clients.emplace_back([&, t] {
      // Until the service has ended.
      for (std::size_t n = 0; !stop.load(); ++n) {
        const Route route = t % 2 == 0 ? Route::get_user_info : Route::ws_get_user_info;
        const std::string tag = "t" + std::to_string(t) + "-" + std::to_string(n);
        traffic.request(route, tag);  // refused once the service has gone
        if (n > 20000) break;         // bounded even if SIGTERM were never sent
      }
    });
  }
  // Well under way: every client has been answered a few times.
  for (int i = 0; i < 3000 && traffic.answered() < 200; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(traffic.answered(), 200u);
  ASSERT_EQ(::kill(server->pid(), SIGTERM), 0);
  const auto status = server->waitExit(120s);
  stop = true;
  for (auto& c : clients) c.join();
  ASSERT_TRUE(status) << "ws_server did not end within 120 s of SIGTERM";
  EXPECT_TRUE(WIFSIGNALED(server->waitStatus()) && WTERMSIG(server->waitStatus()) == SIGTERM)
      << describeWaitStatus(server->waitStatus()) << "\n" << server->err().substr(0, 4000);
  EXPECT_TRUE(traffic.wrongAnswers().empty()) << traffic.wrongAnswers().front();

  const std::string log = server->logText();
  EXPECT_EQ(brokenLines(log), std::vector<std::string>{});
  const auto found = countMessages({{"websocket.log", log}});
  for (const auto& [message, n] : traffic.expectedMessages(false)) {
    const auto it = found.find(message);
    EXPECT_GE(it == found.end() ? 0 : it->second, n) << message;
  }
}

// Today's local date, as rotated names carry it.
std::string today() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
  return text;
}

TEST(Load, HundredsOfClientsOnEveryRouteWhileTheLogRotates) {
  // ws_server_small_log rotates after 300 lines: the load below writes several files' worth.
  const std::string dayBefore = today();
  ServerProcess server(withTestData(WS_SERVER_SMALL_LOG_PATH));
  Traffic traffic(server.port(), kXml);
  constexpr int kThreads = 16, kClientsPerThread = 20, kRequestsPerClient = 4;
  std::vector<std::thread> threads;
  std::atomic<std::size_t> failed{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int c = 0; c < kClientsPerThread; ++c) {
        for (int r = 0; r < kRequestsPerClient; ++r) {
          const int client = t * kClientsPerThread + c;
          const std::string tag = "t" + std::to_string(client) + "-" + std::to_string(r);
          if (!traffic.request(Traffic::routeOf(client + r), tag)) ++failed;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0u) << (traffic.wrongAnswers().empty() ? std::string("unanswered")
                                                                    : traffic.wrongAnswers().front());
  EXPECT_EQ(traffic.answered(), std::size_t{kThreads * kClientsPerThread * kRequestsPerClient});

  // Every line, including those written after a reply went out, then the end by SIGTERM with
  // the loggers closed.
  auto expected = traffic.expectedMessages(true);
  expected["[I] version 1.0"] = 1;
  expected["[I] start websocket server, url: 127.0.0.1:" + std::to_string(server.port())] = 1;
  std::size_t lines = 0;
  for (const auto& [m, n] : expected) lines += n;
  const auto logDir = server.dir() / "log";
  auto total = [&] {
    std::size_t n = 0;
    for (const auto& [m, k] : countMessages(logFiles(logDir))) n += k;
    return n;
  };
  for (int i = 0; i < 3000 && total() < lines; ++i) std::this_thread::sleep_for(10ms);
  server.stop();

  const auto files = logFiles(logDir);
  ASSERT_GE(files.size(), lines / 300) << "the log rotated too seldom";
  // A change of day rotates early: then the files may hold fewer lines.
  const bool oneDay = today() == dayBefore;
  for (const auto& [name, text] : files) {
    SCOPED_TRACE(name);
    EXPECT_EQ(brokenLines(text), std::vector<std::string>{});
    // Each rotated file took exactly the line limit.
    if (name != "websocket.log" && oneDay) {
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 300);
    }
  }
  EXPECT_EQ(countMessages(files), expected);
}

}  // namespace
}  // namespace wstest::testing
