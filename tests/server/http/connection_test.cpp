// One client's connection in-process (serveConnection over a local socket pair), for input
// that must arrive in a given split, which a test through the executable cannot arrange.

#include "server/soft/http/connection.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/eventually.hpp"

namespace wstest::server::http {
namespace {

using namespace std::chrono_literals;

// Replies to every request with its target, and keeps them.
struct TargetEcho {
  std::vector<std::string>& targets;
  void operator()(Exchange& ex) const {
    targets.emplace_back(ex.request().target());
    ex.reply(Reply(status::ok, targets.back()));
  }
};

// A connection served on its own thread; the test is the client, with a blocking socket.
class SplitInput : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    serverFd_ = fds[0];
    client_ = fds[1];
    Socket server(io_);
    server.assign(tcp::v4(), serverFd_);
    serveConnection(std::move(server), root_, budget_);
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    if (client_ >= 0) ::close(client_);  // the server sees the end of the stream and stops
    if (thread_.joinable()) thread_.join();
  }

  // Sends `bytes`, then waits until the server has read them all, so that the next piece
  // reaches it in a read of its own. (On a machine too busy for that within seconds the
  // pieces may be read together, and the test shows less, but does not fail.)
  void sendAlone(std::string_view bytes) {
    ASSERT_EQ(::write(client_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    wstest::testing::eventually(
        [&] {
          int queued = 0;
          return ::ioctl(serverFd_, FIONREAD, &queued) != 0 || queued == 0;
        },
        5s);
  }

  // What the server sent until it closed its side.
  std::string receiveAll() {
    ::shutdown(client_, SHUT_WR);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(client_, buf, sizeof buf)) > 0;) out.append(buf, n);
    return out;
  }

  IoContext io_;
  std::vector<std::string> targets_;
  net::ReceiveBudget budget_;
  Handler root_ = TargetEcho{targets_};
  int serverFd_ = -1;
  int client_ = -1;
  std::thread thread_;
};

// A chunked body that is the last chunk alone, its end arriving a byte at a time: the
// request parser's check of how much a final chunk needs was wrong for this split, and
// ended the process in builds with assertions.
TEST_F(SplitInput, EmptyChunkedBodyEndingAByteAtATime) {
  sendAlone("POST /first HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n");
  sendAlone("\r");
  sendAlone("\n");
  // The same with a trailer line after the last chunk.
  sendAlone("POST /second HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n");
  for (const char c : std::string_view("X-T: 1\r\n\r\n")) sendAlone(std::string_view(&c, 1));
  const std::string out = receiveAll();
  thread_.join();
  EXPECT_EQ(targets_, (std::vector<std::string>{"/first", "/second"}));
  EXPECT_EQ(out.find("HTTP/1.1 200 OK\r\n"), 0u) << out;
  EXPECT_NE(out.find("\r\n\r\n/first"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("\r\n\r\n/second")) << out;
}

// A head arriving in pieces: the parser takes the start line as soon as it is whole, before
// the rest of the head has come, and the head's texts must still be found where they are.
TEST_F(SplitInput, HeadInPiecesAtEveryKindOfPlace) {
  const std::vector<std::vector<std::string_view>> requests = {
      {"GET /a HTT", "P/1.1\r\nHost: t\r\n\r\n"},                // inside the start line
      {"GET /bb HTTP/1.1\r\n", "Host: t\r\nX: y\r\n\r\n"},       // right after it
      {"GET /ccc HTTP/1.1\r\nHo", "st: t\r\n", "X: y\r\n\r\n"},  // inside and between fields
      {"GET /dddd HTTP/1.1\r\nHost: t\r\n\r", "\n"},             // inside the end
  };
  for (const auto& pieces : requests) {
    for (const std::string_view piece : pieces) sendAlone(piece);
  }
  const std::string out = receiveAll();
  thread_.join();
  EXPECT_EQ(targets_, (std::vector<std::string>{"/a", "/bb", "/ccc", "/dddd"}));
  EXPECT_TRUE(out.ends_with("\r\n\r\n/dddd")) << out;
}

// Replies whose bodies are of other types, chosen by the target.
class TypedBodies : public SplitInput {
 protected:
  TypedBodies() {
    root_ = [](Exchange& ex) {
      ex.reply(Reply(status::ok, ex.request().target() == "/html" ? "<html><p>x" : "x"));
    };
  }
};

// One reply after another on a thread, each typed by its own body: the type judged for one
// never sticks to the next.
TEST_F(TypedBodies, EachReplyIsTypedByItsOwnBody) {
  sendAlone(
      "GET /html HTTP/1.1\r\nHost: t\r\n\r\nGET /text HTTP/1.1\r\nHost: t\r\n\r\n"
      "GET /html HTTP/1.1\r\nHost: t\r\n\r\n");
  const std::string out = receiveAll();
  thread_.join();
  std::vector<std::string> types;
  const std::string_view name = "\r\nContent-Type: ";
  for (std::size_t at = out.find(name); at != std::string::npos; at = out.find(name, at + 1)) {
    const std::size_t from = at + name.size();
    types.push_back(out.substr(from, out.find("\r\n", from) - from));
  }
  EXPECT_EQ(types,
            (std::vector<std::string>{"text/html; charset=utf-8", "text/plain; charset=utf-8",
                                      "text/html; charset=utf-8"}))
      << out;
}

}  // namespace
}  // namespace wstest::server::http
