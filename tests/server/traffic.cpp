/*
 * Sends single requests to the service, judges each reply and books the log messages that a
 * correct one must leave, so that a test can compare them with the real log afterwards. A request
 * is booked only after its whole reply has been checked; a wrong reply is noted apart, and a
 * broken connection leaves no record. Clients on several threads can share one object, because a
 * mutex guards the maps and the list of wrong answers. The free functions work from the other
 * side: they read the log files, pick out lines that are not whole and count the messages.
 */
#include "tests/server/traffic.hpp"

#include <exception>

#include "tests/server/http_client.hpp"
#include "tests/server/ws_client.hpp"
#include "tests/support/log_lines.hpp"
#include "tests/support/temp_dir.hpp"

namespace wstest::testing {
namespace {

const std::string kId = "testUserId";

bool isTag(std::string_view s) {
  // "t<digits>-<digits>", as the tests build their tags
  if (s.size() < 4 || s[0] != 't') return false;
  // "t1-2" is the shortest tag. A dash at index 1 or at the end leaves one number empty, and a
  // second dash fails the digit test below.
  const auto dash = s.find('-');
  if (dash == std::string_view::npos || dash == 1 || dash + 1 == s.size()) return false;
  for (std::size_t i = 1; i < s.size(); ++i)
    if (i != dash && (s[i] < '0' || s[i] > '9')) return false;
  return true;
}

}  // namespace

bool Traffic::request(Route route, const std::string& tag) {
  std::vector<std::string> lines, afterReply;
  if (route == Route::get_user_info) {
    const auto res = httpRequest(port_, "GET /GetUserInfo HTTP/1.1\r\nHost: t\r\n\r\n");
    // No reply at all is a failed connection, not a wrong answer, so nothing is noted.
    if (!res) return false;
    if (res->status != 200 || res->body != kId) {
      wrong("/GetUserInfo answered " + res->statusLine + " " + res->body);
      return false;
    }
    lines = {"[I] ajax request for user info", "[I] ajax test send user id=" + kId};
  } else {
    const bool user = route == Route::ws_get_user_info;
    const char* path = user ? "/WSGetUserInfo" : route == Route::echo ? "/echo" : "/any/path";
    const int type = user ? 1 : 2;
    try {
      WsClient c(port_);
      const std::string head = c.upgrade(path);
      if (!head.starts_with("HTTP/1.1 101 ")) {
        wrong(std::string(path) + " answered " + head.substr(0, head.find('\r')));
        return false;
      }
      c.send(clientFrame(type, tag));
      const WsFrame reply = c.readMessage();
      // User info answers a text message with the id; the other two routes answer a binary one
      // with the fixed reply, not with the tag.
      const std::string& want = user ? kId : echoReply_;
      if (reply.opcode != type || reply.payload != want) {
        wrong(std::string(path) + " answered type " + std::to_string(reply.opcode) + ": " +
              reply.payload.substr(0, 100));
        return false;
      }
    } catch (const std::exception&) {
      return false;  // refused, reset or cut short: not answered
    }
    const std::string recv = "[I] recv: " + tag + ", message type " + std::to_string(type);
    if (user) {
      lines = {"[I] websocket request for user info", recv};
      afterReply = {"[I] websocket send message finished: userId=" + kId};
    } else {
      lines = {recv};
    }
  }
  ++answered_;
  std::lock_guard lk(lock_);
  // These lines go into both maps, so the after-reply map holds everything the other one does,
  // plus the late lines.
  for (const auto& l : lines) ++expected_[l], ++expectedAfterReply_[l];
  for (const auto& l : afterReply) ++expectedAfterReply_[l];
  return true;
}

std::map<std::string, std::size_t> Traffic::expectedMessages(bool afterReply) const {
  std::lock_guard lk(lock_);
  // The copy is made before the guard lets go of the lock.
  return afterReply ? expectedAfterReply_ : expected_;
}

std::vector<std::string> Traffic::wrongAnswers() const {
  std::lock_guard lk(lock_);
  return wrong_;
}

void Traffic::wrong(const std::string& what) {
  // Takes the lock itself, so it must not be called with the lock held; request locks only after
  // its last call here.
  std::lock_guard lk(lock_);
  wrong_.push_back(what);
}

bool isServiceMessage(const std::string& m) {
  if (m == "[I] ajax request for user info" || m == "[I] ajax test send user id=" + kId ||
      m == "[I] websocket request for user info" ||
      m == "[I] websocket send message finished: userId=" + kId || m == "[I] version 1.0") {
    return true;
  }
  if (m.starts_with("[I] start websocket server, url: 127.0.0.1:")) return true;
  const std::string_view recv = "[I] recv: ";
  for (const std::string_view type : {", message type 1", ", message type 2"}) {
    if (m.starts_with(recv) && m.ends_with(type)) {
      // What lies between the two fixed parts must be a tag, so "[I] recv: t1-2, message type 1"
      // passes and a line mixed with another fails.
      return isTag(std::string_view(m).substr(recv.size(), m.size() - recv.size() - type.size()));
    }
  }
  return false;
}

std::map<std::string, std::string> logFiles(const std::filesystem::path& logDir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // The error codes keep a missing directory, or one changing during a rotation, from throwing;
  // the files read so far are returned.
  for (auto it = std::filesystem::directory_iterator(logDir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Separate from ec, so one entry whose type cannot be read does not end the loop.
    std::error_code sec;
    if (name.starts_with("websocket.log") && it->is_regular_file(sec)) {
      out[name] = readFile(it->path());
    }
  }
  return out;
}

std::vector<std::string> brokenLines(const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& m : logMessages(text))
    if (!isServiceMessage(m)) out.push_back(m.substr(0, 200));
  if (!text.empty() && text.back() != '\n') out.push_back("(no line feed at the end)");
  return out;
}

std::map<std::string, std::size_t> countMessages(const std::map<std::string, std::string>& files) {
  std::map<std::string, std::size_t> out;
  for (const auto& [name, text] : files)
    for (const std::string& m : logMessages(text)) ++out[m];
  return out;
}

}  // namespace wstest::testing
