// The service under many clients on several io threads, through the executable: the stop by a
// signal with requests in flight and with a log line held, a bounded load over every route
// while the log file rotates, idle connections beside busy ones, and a full house of
// descriptors.
//
// Each runs a test build of the service on three io threads: on a machine with two cores the
// service's own choice is one, and what the threads share (the listening socket, the log, the
// receive budget, the stop) would go untested there.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/server/traffic.hpp"
#include "tests/server/ws_client.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/server_process.hpp"

namespace wstest::testing {
namespace {

using namespace std::chrono_literals;

namespace fs = std::filesystem;

const std::string kLoadXml = "<?xml version=\"1.0\"?><data>load</data>";

constexpr std::string_view k101 =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

constexpr unsigned kIoThreads = 3;

// The test build of the service on kIoThreads io threads, with the test data in place.
ServerProcess::Options withTestData() {
  ServerProcess::Options o;
  o.prepare = [](const fs::path& dir) { writeFile(dir / "websocket-test.xml", kLoadXml); };
  o.executable = testing::service().testServer;
  o.ioThreads = kIoThreads;
  return o;
}

struct StopSignal {
  int sig;
  const char* name;
};
const StopSignal kStopSignals[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}};
// A Windows service under the emulator takes SIGINT as Ctrl-C, and has no other stop.
const StopSignal kWindowsStop[] = {{SIGINT, "Ctrl-C"}};

std::span<const StopSignal> stopSignals() {
  if (testing::service().windows) return kWindowsStop;
  return kStopSignals;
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

TEST(Signal, RequestsInFlightKeepTheLinesOfEveryAnsweredRequestWhole) {
  for (const StopSignal& s : stopSignals()) {
    SCOPED_TRACE(s.name);
    std::optional<ServerProcess> server;
    {
      const SoftNoFile low(1024);
      server.emplace(withTestData());
    }
    if (!testing::service().windows) {
      // The service took all the descriptors the system allows.
      const auto [soft, hard] = openFilesLimit(server->pid());
      EXPECT_EQ(soft, hard) << "soft limit left at " << soft;
    }

    Traffic traffic(server->port(), kLoadXml);
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int t = 0; t < 12; ++t) {
      clients.emplace_back([&, t] {
        // Until the service has ended.
        for (std::size_t n = 0; !stop.load(); ++n) {
          const Route route = t % 2 == 0 ? Route::get_user_info : Route::ws_get_user_info;
          const std::string tag = "t" + std::to_string(t) + "-" + std::to_string(n);
          traffic.request(route, tag);  // refused once the service has gone
          if (n > 20000) break;         // bounded even if the signal were never sent
        }
      });
    }
    // Well under way: every client has been answered a few times.
    EXPECT_TRUE(eventually([&] { return traffic.answered() >= 200; })) << traffic.answered();
    ASSERT_EQ(::kill(server->pid(), s.sig), 0);
    const auto status = server->waitExit(120s);
    stop = true;
    for (auto& c : clients) c.join();
    ASSERT_TRUE(status) << "ws_server did not end within 120 s of " << s.name;
    EXPECT_TRUE(testing::endedByStop(server->waitStatus(), s.sig))
        << describeWaitStatus(server->waitStatus()) << "\n"
        << server->err().substr(0, 4000);
    EXPECT_TRUE(traffic.wrongAnswers().empty()) << traffic.wrongAnswers().front();

    const std::string log = server->logText();
    EXPECT_EQ(brokenLines(log), std::vector<std::string>{});
    const auto found = countMessages({{"websocket.log", log}});
    for (const auto& [message, n] : traffic.expectedMessages(false)) {
      const auto it = found.find(message);
      EXPECT_GE(it == found.end() ? 0 : it->second, n) << message;
    }
  }
}

// The log file as a FIFO that the test reads. While the test holds it, the pipe stays full
// and the service's next line waits inside write(), as on a stalled disk. A line no longer
// than a pipe's capacity goes into the pipe whole or not at all.
class HeldLog {
 public:
  explicit HeldLog(const fs::path& dir) : fifo_(dir / "log" / "websocket.log") {
    fs::create_directories(fifo_.parent_path());
    if (::mkfifo(fifo_.c_str(), 0660) != 0) throw std::runtime_error("mkfifo failed");
    // Open before the service: its open for writing then finds a reader and does not wait.
    fd_ = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("cannot open the FIFO");
    ::fcntl(fd_, F_SETPIPE_SZ, 4096);  // the smallest pipe: little to fill
    reader_ = std::thread([this] {
      while (!done_.load()) {
        {
          std::lock_guard lk(m_);
          if (!held_) readAvailable();
        }
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  ~HeldLog() {
    done_ = true;
    reader_.join();
    ::close(fd_);
  }
  HeldLog(const HeldLog&) = delete;
  HeldLog& operator=(const HeldLog&) = delete;

  const fs::path& path() const { return fifo_; }

  // Reads what is there, then fills the pipe (with NUL bytes, left out of text()) and stops
  // reading: the service's next line waits.
  void hold() {
    std::lock_guard lk(m_);
    held_ = true;
    readAvailable();
    const int w = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    // A write of up to a pipe's capacity goes in whole or not at all: halve it down to one
    // byte, so that not a byte of room is left.
    const std::string filler(4096, '\0');
    for (std::size_t n = filler.size(); n > 0; n /= 2) {
      while (::write(w, filler.data(), n) > 0) {
      }
    }
    ::close(w);
  }
  // Reads on: the waiting line goes through.
  void release() {
    std::lock_guard lk(m_);
    held_ = false;
    readAvailable();
  }
  // What the service wrote into the FIFO so far.
  std::string text() {
    std::lock_guard lk(m_);
    if (!held_) readAvailable();
    std::string out = text_;
    std::erase(out, '\0');
    return out;
  }
  // Waits until what the service wrote holds `needle` `count` times at least.
  bool waitFor(std::string_view needle, std::size_t count = 1) {
    return eventually([&] {
      const std::string t = text();
      std::size_t n = 0;
      for (auto p = t.find(needle); p != std::string::npos && n < count;
           p = t.find(needle, p + 1)) {
        ++n;
      }
      return n >= count;
    });
  }

 private:
  void readAvailable() {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return;  // empty (EAGAIN), or every writer gone
      text_.append(buf, static_cast<std::size_t>(n));
    }
  }

  fs::path fifo_;
  int fd_ = -1;
  std::mutex m_;
  bool held_ = false;
  std::string text_;
  std::atomic<bool> done_{false};
  std::thread reader_;
};

// The descriptor on which process `pid` has `file` open, or -1.
int descriptorOf(pid_t pid, const fs::path& file) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code lec;
    if (fs::read_symlink(it->path(), lec) == file) return std::stoi(it->path().filename().string());
  }
  return -1;
}

// The threads of process `pid` that wait inside write() on descriptor `fd`.
std::vector<pid_t> threadsWritingTo(pid_t pid, int fd) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // "<number> <first argument> ...", in decimal and hexadecimal; "running" otherwise.
    std::istringstream call(readFile(it->path() / "syscall"));
    long number = -1;
    std::string first;
    if (call >> number >> first && number == SYS_write && std::stol(first, nullptr, 16) == fd) {
      out.push_back(std::stoi(it->path().filename().string()));
    }
  }
  return out;
}

// Each thread of `pid` with the system call it waits in, for a failure's report.
std::string describeThreads(pid_t pid) {
  std::string out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string call = readFile(it->path() / "syscall");
    call = call.substr(0, call.find(' ', call.find(' ') + 1));
    out += "\n  thread " + it->path().filename().string() + ": " + call;
  }
  return out;
}

std::size_t threadCount(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

bool hasEnded(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

TEST(Signal, ALineHeldAtTheStopIsWrittenBeforeTheServiceEnds) {
  // The test holds the log as a FIFO and finds the service's descriptor of it in /proc.
  WSTEST_SKIP_FOR_WINDOWS("POSIX descriptors a test could find");
  for (const StopSignal& s : kStopSignals) {
    SCOPED_TRACE(s.name);
    std::optional<HeldLog> log;  // outlives the service: a pipe without a reader would kill it
    ServerProcess::Options o = withTestData();
    o.prepare = [&](const fs::path& dir) { log.emplace(dir); };
    ServerProcess server(o);
    // However the test ends, the service's line goes through, so that its stop can end it.
    struct Release {
      std::optional<HeldLog>& log;
      ~Release() {
        if (log) log->release();
      }
    } release{log};
    ASSERT_TRUE(log && log->waitFor("[I] start websocket server"));
    const int fd = descriptorOf(server.pid(), log->path());
    ASSERT_GE(fd, 0) << "the service does not hold its log open";

    // A line held on an io thread other than the main one: the main thread takes the signal,
    // and while it waits on the log itself the stop cannot begin. The kernel chooses the
    // thread that accepts a connection, so requests go until one is held elsewhere.
    std::size_t requests = 0;
    std::unique_ptr<WsClient> held;
    for (int attempt = 0; attempt < 50 && !held; ++attempt) {
      log->hold();
      auto c = std::make_unique<WsClient>(server.port());
      c->send(handshakeRequest("/WSGetUserInfo"));  // its handler logs before it upgrades
      ++requests;
      std::vector<pid_t> writers;
      ASSERT_TRUE(eventually([&] {
        writers = threadsWritingTo(server.pid(), fd);
        return !writers.empty();
      })) << "no thread of the service waits on its log";
      ASSERT_EQ(writers.size(), 1u);
      if (writers[0] != server.pid()) {
        held = std::move(c);
        break;
      }
      log->release();
      ASSERT_EQ(c->readHttpHead(), k101);
      c->send(clientFrame(1, "t0-" + std::to_string(attempt)));
      EXPECT_EQ(c->readMessage().payload, "testUserId");
      // Every line of it written before the next hold.
      ASSERT_TRUE(log->waitFor("[I] websocket send message finished: userId=testUserId\n",
                               static_cast<std::size_t>(attempt) + 1));
    }
    ASSERT_TRUE(held) << "every request was held on the main thread";

    // The stop begins: the io thread that is neither held nor the main one ends.
    const std::size_t threads = threadCount(server.pid());
    ASSERT_EQ(::kill(server.pid(), s.sig), 0);
    ASSERT_TRUE(eventually([&] {
      return hasEnded(server.pid()) || threadCount(server.pid()) < threads;
    })) << "the stop never began; "
        << threads << " threads before the signal, now:" << describeThreads(server.pid());
    EXPECT_FALSE(hasEnded(server.pid())) << "the service ended with a log line still held";
    log->release();
    const auto status = server.waitExit(120s);
    ASSERT_TRUE(status) << "ws_server did not end within 120 s of " << s.name;
    EXPECT_TRUE(testing::endedByStop(server.waitStatus(), s.sig))
        << describeWaitStatus(server.waitStatus()) << "\n"
        << server.err().substr(0, 4000);

    // The FIFO's lines, then those of a regular file that a change of day may have started.
    const std::string text = log->text() + logTextIn(server.dir());
    EXPECT_EQ(brokenLines(text), std::vector<std::string>{});
    const auto found = countMessages({{"websocket.log", text}});
    const auto it = found.find("[I] websocket request for user info");
    EXPECT_EQ(it == found.end() ? 0 : it->second, requests) << "the held line is lost";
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
  // Rotated after 300 lines: the load below writes several files' worth.
  const std::string dayBefore = today();
  ServerProcess::Options options = withTestData();
  options.logMaxLines = 300;
  ServerProcess server(options);
  Traffic traffic(server.port(), kLoadXml);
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
  eventually([&] { return total() >= lines; });  // what is missing then, the checks below show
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

// More clients than io threads, each a run of WebSocket requests: every reply arrives only once
// the request's line is in the file, so each client's lines are there in its order too.
TEST(Load, EachReplyLeavesOnlyOnceItsRequestsLineIsInTheFile) {
  ServerProcess server(withTestData());
  const fs::path log = server.dir() / "log" / "websocket.log";
  constexpr int kClients = 8, kRequests = 40;
  std::vector<std::thread> clients;
  std::mutex failuresLock;
  std::vector<std::string> failures;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&, t] {
      for (int r = 0; r < kRequests; ++r) {
        const std::string tag = "order-" + std::to_string(t) + "-" + std::to_string(r);
        std::string failure;
        try {
          WsClient c(server.port());
          c.upgrade("/WSGetUserInfo");
          c.send(clientFrame(1, tag));
          c.readMessage();
          // Read after the reply: the line must be there already, behind the client's
          // earlier ones.
          const std::string text = readFile(log);
          const std::size_t at = text.find("[I] recv: " + tag + ", message type 1\n");
          const std::string before = "[I] recv: order-" + std::to_string(t) + "-" +
                                     std::to_string(r - 1) + ", message type 1\n";
          if (at == std::string::npos) {
            failure = tag + ": replied before its line was written";
          } else if (r > 0 && text.rfind(before, at) == std::string::npos) {
            failure = tag + ": its line came before the client's earlier one";
          }
        } catch (const std::exception& e) {
          failure = tag + ": " + e.what();
        }
        if (!failure.empty()) {
          std::lock_guard lk(failuresLock);
          failures.push_back(failure);
        }
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(failures, std::vector<std::string>{});
}

TEST(Connections, IdleOnesDoNotHoldUpOthers) {
  ServerProcess server(withTestData());
  constexpr int kIdle = 300;
  std::vector<std::unique_ptr<WsClient>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<WsClient>(server.port()));
    ASSERT_EQ(idle.back()->upgrade(i % 2 ? "/WSGetUserInfo" : "/echo"), k101);
  }
  WsClient busy(server.port());
  ASSERT_EQ(busy.upgrade("/WSGetUserInfo"), k101);
  busy.send(clientFrame(1, "busy"));
  EXPECT_EQ(busy.readMessage().payload, "testUserId");
  // The idle ones are still served once they speak.
  for (int i : {1, kIdle - 1}) {
    idle[static_cast<std::size_t>(i)]->send(clientFrame(2, "late"));
    EXPECT_EQ(idle[static_cast<std::size_t>(i)]->readMessage().payload,
              i % 2 ? std::string("testUserId") : kLoadXml);
  }
}

TEST(Connections, AFullHouseLeavesDescriptorsForTheTestData) {
  // (A limit set on Wine would bind Wine's own descriptors, not the service's.)
  WSTEST_SKIP_FOR_WINDOWS("limit on descriptors");
  // With 64 descriptors in all, connections take those below the last 32; the clients beyond
  // wait in the backlog until others have gone. Every echo can still open the test data.
  const std::string xml = "<data>full house</data>";
  ServerProcess::Options o = withTestData();
  o.prepare = [&](const fs::path& dir) { writeFile(dir / "websocket-test.xml", xml); };
  o.descriptorLimit = 64;
  ServerProcess server(std::move(o));
  constexpr int kClients = 60;
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<WsClient>(server.port()));
    clients.back()->send(handshakeRequest("/echo"));
  }
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    WsClient& c = *clients[static_cast<std::size_t>(i)];
    ASSERT_EQ(c.readHttpHead(), k101);
    c.send(clientFrame(1, "x"));
    const WsFrame reply = c.readMessage();
    EXPECT_EQ(reply.opcode, 1);
    EXPECT_EQ(reply.payload, xml);
    c.closeNow();
  }
}

}  // namespace
}  // namespace wstest::testing
