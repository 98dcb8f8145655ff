#pragma once
// Clients for the tests that put the service under load or faults: one request on each route,
// the log lines each answered request must leave, and a check that every log line is whole.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace wstest::testing {

enum class Route { get_user_info, ws_get_user_info, echo, catch_all };

// What the clients of a test saw answered correctly, and what went wrong otherwise.
class Traffic {
 public:
  Traffic(std::uint16_t port, std::string echoReply)
      : port_(port), echoReply_(std::move(echoReply)) {}

  // One request on a fresh connection; `tag` makes its WebSocket message (and so its log line)
  // unique. True when it was answered correctly; a wrong answer is kept for failures().
  bool request(Route route, const std::string& tag);
  // The route of request number `n` in a mix over every route.
  static Route routeOf(std::size_t n) { return static_cast<Route>(n % 4); }

  // The log messages (headers removed) that the answered requests must have left. Lines that
  // are written only after the reply has gone out are not included unless `afterReply`.
  std::map<std::string, std::size_t> expectedMessages(bool afterReply) const;
  std::size_t answered() const { return answered_.load(); }
  // Answers that arrived but were wrong (a failed connection is not one of them).
  std::vector<std::string> wrongAnswers() const;

 private:
  void wrong(const std::string& what);

  std::uint16_t port_;
  std::string echoReply_;
  std::atomic<std::size_t> answered_{0};
  mutable std::mutex lock_;
  std::map<std::string, std::size_t> expected_, expectedAfterReply_;
  std::vector<std::string> wrong_;
};

// A message of a line the service writes for the requests above or at start.
bool isServiceMessage(const std::string& message);

// The log files in `logDir` (websocket.log and its rotated files), each read whole; only
// regular files.
std::map<std::string, std::string> logFiles(const std::filesystem::path& logDir);

// Every line of `text` that is not a whole service line (with its header), and a note when the
// text does not end with a line feed; empty when every line is whole.
std::vector<std::string> brokenLines(const std::string& text);

// The messages of all `files` together, counted.
std::map<std::string, std::size_t> countMessages(const std::map<std::string, std::string>& files);

}  // namespace wstest::testing
