// The HTTP server, the router's redirects and /GetUserInfo, through the executable.

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/server/http_client.hpp"
#include "tests/server/redirect_cases.hpp"
#include "tests/server/ws_client.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace wstest::testing {
namespace {

// `extra` goes right before the blank line that ends the head, so it must be whole header lines,
// each with its own CRLF. A body, if there is one, is sent or appended by the caller.
std::string get(std::string_view target, std::string_view method = "GET",
                std::string_view extra = "") {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" +
         std::string(extra) + "\r\n";
}

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

// One server process serves the whole suite, so its log grows from test to test. Tests that count
// log lines therefore take the count first and compare against the difference.
class Http : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new ServerProcess(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  static std::uint16_t port() { return server->port(); }
  static ServerProcess* server;
};
ServerProcess* Http::server = nullptr;

TEST_F(Http, GetUserInfoAnswersEveryMethod) {
  const std::string sent = "[I] ajax test send user id=testUserId\n";
  // Earlier tests may have left the same line in the shared log, so their number is the baseline.
  const std::size_t before = count(server->logText(), sent);
  const std::vector<std::string_view> methods = {"GET", "POST", "PUT", "DELETE", "PATCH", "HEAD"};
  for (const std::string_view method : methods) {
    const bool head = method == "HEAD";
    const auto res = httpRequest(port(), get("/GetUserInfo?x=1", method), head);
    ASSERT_TRUE(res) << method;
    EXPECT_EQ(res->statusLine, "HTTP/1.1 200 OK") << method;
    EXPECT_EQ(res->body, head ? "" : "testUserId") << method;
    // "testUserId" is 10 characters long. HEAD must announce the same length although its body is
    // empty.
    EXPECT_EQ(res->header("Content-Length"), "10") << method;
    EXPECT_EQ(res->header("Content-Type"), "text/plain; charset=utf-8") << method;
    EXPECT_EQ(res->header("Access-Control-Allow-Origin"), "*") << method;
    const auto date = res->header("Date");
    ASSERT_TRUE(date) << method;
    EXPECT_TRUE(isImfFixdate(*date)) << *date;
    EXPECT_TRUE(isImfFixdateOfNow(*date, std::chrono::seconds(5))) << *date;
  }
  // Each request writes two lines: wait for the last of them, not the first.
  ASSERT_TRUE(server->waitForLogCount(sent, before + methods.size())) << server->logText();
  const std::vector<std::string> messages = logMessages(server->logText());
  std::size_t pairs = 0;
  // Counts places where the two lines of one request stand next to each other. The requests are
  // sent one after another, so no other request's line should fall between them. Writing the bound
  // as i + 1 also keeps an empty log from underflowing.
  for (std::size_t i = 0; i + 1 < messages.size(); ++i) {
    pairs += messages[i] == "[I] ajax request for user info" &&
             messages[i + 1] == "[I] ajax test send user id=testUserId";
  }
  // The baseline is added because the loop runs over the whole log, including pairs from earlier
  // tests.
  EXPECT_EQ(pairs, before + methods.size());
}

TEST_F(Http, PersistentConnectionsServeRequestsInOrder) {
  RawClient c(port());
  ASSERT_TRUE(c.connected());
  // The second round reuses the connection, so it passes only if the server kept it open and left
  // no stray bytes after the first reply.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(c.send(get("/GetUserInfo")));
    const auto res = c.readResponse();
    ASSERT_TRUE(res) << i;
    EXPECT_EQ(res->body, "testUserId");
  }
  // Pipelined: both requests in one write, answers in order.
  ASSERT_TRUE(c.send(get("/GetUserInfo", "HEAD") + get("//GetUserInfo")));
  // The flag must match the request. The reply to HEAD announces a length but has no body, and
  // without the flag the reader would take the start of the second reply as that body.
  const auto first = c.readResponse(true);
  const auto second = c.readResponse();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(second->status, 301);
}

TEST_F(Http, ConnectionCloseAndHttp10) {
  // The reply's Connection field tells the client what the server does: an HTTP/1.0 client
  // that asked to keep the connection keeps it only when the reply says so.
  struct Case {
    std::string request;
    bool keptOpen;
    std::string statusLine;
    std::optional<std::string> connection;  // the reply's Connection field
  };
  const std::vector<Case> cases = {
      {"GET /GetUserInfo HTTP/1.1\r\nHost: t\r\n\r\n", true, "HTTP/1.1 200 OK", std::nullopt},
      {"GET /GetUserInfo HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", false,
       "HTTP/1.1 200 OK", "close"},
      {"GET /GetUserInfo HTTP/1.0\r\n\r\n", false, "HTTP/1.0 200 OK", std::nullopt},
      {"GET /GetUserInfo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true, "HTTP/1.0 200 OK",
       "keep-alive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, c.request.find("\r\n\r\n")));
    RawClient client(port());
    ASSERT_TRUE(client.send(c.request));
    const auto res = client.readResponse();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->statusLine, c.statusLine);
    EXPECT_EQ(res->header("Connection"), c.connection);
    EXPECT_EQ(res->body, "testUserId");
    if (c.keptOpen) {
      ASSERT_TRUE(client.send(c.request));
      const auto again = client.readResponse();
      ASSERT_TRUE(again);
      EXPECT_EQ(again->body, "testUserId");
      EXPECT_EQ(again->header("Connection"), c.connection);
    } else {
      EXPECT_EQ(client.readToEof(), "");
    }
  }
}

TEST_F(Http, UncleanPathsAreRedirectedWithoutRunningAHandler) {
  const std::size_t handled = count(server->logText(), "ajax request for user info");
  for (const RedirectCase& c : kRedirectCases) {
    const auto res = httpRequest(port(), get(c.target));
    ASSERT_TRUE(res) << c.target;
    EXPECT_EQ(res->statusLine, "HTTP/1.1 301 Moved Permanently") << c.target;
    EXPECT_EQ(res->header("Location"), c.location) << c.target;
    EXPECT_EQ(res->header("Content-Type"), "text/html; charset=utf-8") << c.target;
    std::string href;
    for (const char ch : c.location) href += ch == '&' ? std::string("&amp;") : std::string(1, ch);
    EXPECT_EQ(res->body, "<a href=\"" + href + "\">Moved Permanently</a>.\n\n") << c.target;
  }
  // HEAD gets the head of the GET reply: the same length, without the body.
  const auto head = httpRequest(port(), get("//GetUserInfo", "HEAD"), true);
  const auto getReply = httpRequest(port(), get("//GetUserInfo"));
  ASSERT_TRUE(head && getReply);
  EXPECT_EQ(head->status, 301);
  EXPECT_EQ(head->header("Location"), "/GetUserInfo");
  EXPECT_EQ(head->header("Content-Length"), getReply->header("Content-Length"));
  EXPECT_EQ(head->header("Content-Length"), std::to_string(getReply->body.size()));
  EXPECT_EQ(head->body, "");
  const auto post = httpRequest(port(), get("//GetUserInfo", "POST"));
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 301);
  EXPECT_EQ(post->body, "");
  // A request that does reach the handler marks the log; no redirect may have added lines.
  ASSERT_TRUE(httpRequest(port(), get("/GetUserInfo?mark")));
  ASSERT_TRUE(server->waitForLogCount("ajax request for user info", handled + 1));
  EXPECT_EQ(count(server->logText(), "ajax request for user info"), handled + 1);
}

TEST_F(Http, OtherPathsDoNotReachGetUserInfo) {
  // Only the exact path is /GetUserInfo; every other one reaches the WebSocket echo route,
  // which refuses a plain request.
  const std::size_t handled = count(server->logText(), "ajax request for user info");
  for (const std::string_view target :
       {"/GetUserInfo/", "/getuserinfo", "/GetUserInfo/x", "/favicon.ico"}) {
    const auto res = httpRequest(port(), get(target));
    ASSERT_TRUE(res) << target;
    EXPECT_EQ(res->statusLine, "HTTP/1.1 400 Bad Request") << target;
    EXPECT_EQ(res->header("Content-Type"), "text/plain; charset=utf-8") << target;
    EXPECT_EQ(res->body, "Bad Request\n") << target;
  }
  ASSERT_TRUE(httpRequest(port(), get("/GetUserInfo?mark")));
  ASSERT_TRUE(server->waitForLogCount("ajax request for user info", handled + 1));
  EXPECT_EQ(count(server->logText(), "ajax request for user info"), handled + 1);
}

TEST_F(Http, LargeBodiesAreReadAndDiscarded) {
  RawClient c(port());
  const std::string body(8 << 20, 'b');
  ASSERT_TRUE(c.send(
      get("/GetUserInfo", "POST", "Content-Length: " + std::to_string(body.size()) + "\r\n")));
  ASSERT_TRUE(c.send(body));
  auto res = c.readResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "testUserId");
  // Chunked, with the next request right behind it on the same connection.
  std::string chunked;
  for (int i = 0; i < 64; ++i) chunked += "10000\r\n" + std::string(0x10000, 'c') + "\r\n";
  chunked += "0\r\n\r\n";
  ASSERT_TRUE(c.send(get("/GetUserInfo", "PUT", "Transfer-Encoding: chunked\r\n") + chunked +
                     get("/GetUserInfo")));
  for (int i = 0; i < 2; ++i) {
    res = c.readResponse();
    ASSERT_TRUE(res) << i;
    EXPECT_EQ(res->body, "testUserId") << i;
  }
}

TEST_F(Http, ExpectContinueGetsA100BeforeTheBody) {
  RawClient c(port());
  ASSERT_TRUE(c.send(get("/GetUserInfo", "POST", "Content-Length: 5\r\nExpect: 100-continue\r\n")));
  // The interim reply is read like any other. A 1xx status has no body, so the reader returns
  // right after its head and leaves the final reply for the next call.
  const auto interim = c.readResponse();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->statusLine, "HTTP/1.1 100 Continue");
  // The body goes out only after the 100 has arrived, so a server that waited for the body first
  // would never get this far.
  ASSERT_TRUE(c.send("hello"));
  const auto res = c.readResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "testUserId");
}

TEST_F(Http, HeadersUpToTheLimitAreServedBeyondItRefused) {
  // The limit is 64 KiB: browsers send a few KiB.
  const std::string filler(1000, 'v');
  auto headers = [&](std::size_t bytes) {
    std::string h;
    for (std::size_t i = 0; h.size() < bytes; ++i)
      h += "X-F" + std::to_string(i) + ": " + filler + "\r\n";
    return h;
  };
  {
    const auto res = httpRequest(port(), get("/GetUserInfo", "GET", headers(60 << 10)));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "testUserId");
  }
  // Many lines, or a single line longer than the limit.
  const std::vector<std::string> tooLarge = {headers((64 << 10) + 10), headers(3 << 20),
                                             "X-Long: " + std::string(70'000, 'l') + "\r\n"};
  for (const std::string& h : tooLarge) {
    RawClient c(port());
    c.send(get("/GetUserInfo", "GET", h));
    const auto res = c.readResponse();
    ASSERT_TRUE(res) << h.size();
    EXPECT_EQ(res->statusLine, "HTTP/1.1 431 Request Header Fields Too Large");
    EXPECT_EQ(c.readToEof(), "");
  }
  EXPECT_TRUE(httpRequest(port(), get("/GetUserInfo")));
}

TEST_F(Http, ARefusedClientStillSendingGetsItsReplyWhole) {
  // The client goes on sending after the server has refused the request; the server must read
  // and discard that input rather than close with it unread, which would reset the connection
  // and destroy the reply the client has not read yet. (The limits of that discarding are
  // tested in-process, in lingering_close_test.cpp.)
  RawClient c(port());
  // A single field of just over 1 MiB, so one long line meets the limit as well as many short ones
  // do.
  const std::string big = "X-Big: " + std::string((1 << 20) + 10, 'h') + "\r\n";
  ASSERT_TRUE(c.send(get("/GetUserInfo", "GET", big)));
  const std::string chunk(64 << 10, 's');
  // 32 pieces of 64 KiB add 2 MiB after the refused head. Each send must succeed, which fails if
  // the server resets the connection meanwhile.
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(c.send(chunk)) << i;
  const auto res = c.readResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->statusLine, "HTTP/1.1 431 Request Header Fields Too Large");
  EXPECT_EQ(c.readToEof(), "");
}

// Input that is still arriving on a connection of its own: about 60 KiB of a request's head or
// of a WebSocket message sent, the rest held back, so that the service must keep what it got.
class PartInput {
 public:
  enum class Kind { http_head, ws_message };
  static constexpr std::size_t kSent = 60 << 10;

  PartInput(Kind kind, std::uint16_t port) : kind_(kind) {
    if (kind == Kind::http_head) {
      http_ = std::make_unique<RawClient>(port);
      const std::string head =
          get("/GetUserInfo", "GET", "X-Pad: " + std::string(kSent, 'p') + "\r\n");
      rest_ = head.substr(head.size() - 4);
      EXPECT_TRUE(http_->send(head.substr(0, head.size() - 4)));
    } else {
      ws_ = std::make_unique<WsClient>(port);
      EXPECT_NE(ws_->upgrade("/WSGetUserInfo").find(" 101 "), std::string::npos);
      const std::string frame = clientFrame(2, std::string(kSent + 1024, 'm'));
      rest_ = frame.substr(frame.size() - 1024);
      ws_->send(std::string_view(frame).substr(0, frame.size() - 1024));
    }
  }

  const char* name() const { return kind_ == Kind::http_head ? "request head" : "message"; }

  // Whether the service has answered before the input was whole: that is its refusal.
  bool answered(std::chrono::milliseconds wait) {
    return http_ ? http_->readable(wait) : ws_->readable(wait);
  }

  void expectRefused() {
    if (http_) {
      const auto res = http_->readResponse();
      ASSERT_TRUE(res);
      EXPECT_EQ(res->statusLine, "HTTP/1.1 431 Request Header Fields Too Large");
      EXPECT_EQ(http_->readToEof(), "");
    } else {
      const std::optional<WsFrame> f = ws_->readFrame();
      ASSERT_TRUE(f);
      EXPECT_EQ(f->opcode, 8);
      EXPECT_EQ(f->payload, "\x03\xf1");  // 1009: message too big
    }
  }

  // The client goes away with its input unfinished.
  void abandon() {
    http_.reset();
    ws_.reset();
  }

  // Sends the rest: the ordinary answer follows.
  void expectServedOnceWhole() {
    if (http_) {
      ASSERT_TRUE(http_->send(rest_));
      const auto res = http_->readResponse();
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ(res->body, "testUserId");
    } else {
      ws_->send(rest_);
      const std::optional<WsFrame> f = ws_->readFrame();
      ASSERT_TRUE(f);
      EXPECT_EQ(f->opcode, 2);
      EXPECT_EQ(f->payload, "testUserId");
    }
  }

 private:
  Kind kind_;
  std::unique_ptr<RawClient> http_;
  std::unique_ptr<WsClient> ws_;
  std::string rest_;
};

TEST(HttpReceiveBudget, HeadsStillArrivingShareOneBoundWithWebSocketMessages) {
  // A budget of 100 KiB for all connections together: one input of 60 KiB fits, two do not,
  // whatever their kind. On one io thread a refused connection has given its share back before
  // another's bytes are read, so exactly one of two is refused; and a round leaves the budget as
  // it found it, whether the input that fitted was finished or abandoned, or the next round
  // would see both of its inputs refused.
  ServerProcess::Options o;
  o.executable = service().testServer;
  o.ioThreads = 1;
  o.receiveBudget = 100 << 10;
  ServerProcess server(o);
  using Kind = PartInput::Kind;
  struct Round {
    Kind a, b;
    bool finished;  // the input that fitted is finished, else abandoned
  };
  const Round rounds[] = {{Kind::http_head, Kind::http_head, true},
                          {Kind::http_head, Kind::ws_message, false},
                          {Kind::ws_message, Kind::http_head, false},
                          {Kind::http_head, Kind::ws_message, true},
                          {Kind::http_head, Kind::http_head, true}};
  for (const Round& r : rounds) {
    PartInput a(r.a, server.port());
    PartInput b(r.b, server.port());
    SCOPED_TRACE(std::string(a.name()) + " and " + b.name() +
                 (r.finished ? ", finished" : ", abandoned"));
    PartInput* refused = nullptr;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (refused == nullptr && std::chrono::steady_clock::now() < deadline) {
      if (a.answered(std::chrono::milliseconds(20)))
        refused = &a;
      else if (b.answered(std::chrono::milliseconds(20)))
        refused = &b;
    }
    ASSERT_NE(refused, nullptr) << "both inputs held: together they pass the budget";
    refused->expectRefused();
    PartInput& fitted = refused == &a ? b : a;
    if (r.finished) {
      fitted.expectServedOnceWhole();
    } else {
      EXPECT_FALSE(fitted.answered(std::chrono::milliseconds(0))) << "both inputs refused";
      fitted.abandon();
    }
    // The service serves on; and the abandoned input's end is seen before the next round's
    // bytes, on the one io thread.
    const auto res = httpRequest(server.port(), get("/GetUserInfo"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "testUserId");
  }
}

TEST_F(Http, MalformedRequestsGet400AndClose) {
  // The rows fail at different stages: the request line, a header value, the target and the body
  // framing. The "*" and "/%zz" targets are ones the router itself answers with 400.
  const std::vector<std::string> cases = {
      "GARBAGE\r\n\r\n",
      "GET /GetUserInfo HTTP/1.1\r\nHost: t\r\nContent-Length: x\r\n\r\n",
      "OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\n",
      "GET /%zz HTTP/1.1\r\nHost: t\r\n\r\n",
      // A chunk-size line the parser would buffer without end.
      "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1;" +
          std::string(2 << 20, 'e'),
  };
  for (const std::string& req : cases) {
    RawClient c(port());
    // The server may answer and close before the 2 MiB row is fully sent, so a failed send is not
    // an error here.
    c.send(req);
    const auto res = c.readResponse();
    // Only the first 40 characters are printed, to keep the oversized row out of the report.
    ASSERT_TRUE(res) << req.substr(0, 40);
    EXPECT_EQ(res->statusLine, "HTTP/1.1 400 Bad Request") << req.substr(0, 40);
    EXPECT_EQ(c.readToEof(), "");
  }
  EXPECT_TRUE(httpRequest(port(), get("/GetUserInfo")));
}

// A request whose body's end cannot be told is refused, and nothing after it is read: a proxy
// in front that read the body otherwise would see another request than this service does.
TEST_F(Http, TransferEncodingsThatDoNotEndInChunkedGet400AndClose) {
  const std::string next = get("/GetUserInfo");  // hidden in the body, or the next request
  struct Case {
    const char* name;
    std::string lines;  // the Transfer-Encoding lines
    bool refused;
  };
  const Case cases[] = {
      {"gzip", "Transfer-Encoding: gzip\r\n", true},
      {"identity", "Transfer-Encoding: identity\r\n", true},
      {"chunked, identity", "Transfer-Encoding: chunked, identity\r\n", true},
      {"chunked twice", "Transfer-Encoding: chunked, chunked\r\n", true},
      {"chunked, then gzip on a line of its own",
       "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", true},
      {"chunked with a parameter", "Transfer-Encoding: chunked;q=1\r\n", true},
      {"empty", "Transfer-Encoding:\r\n", true},
      {"gzip, chunked", "Transfer-Encoding: gzip , CHUNKED\r\n", false},
      {"gzip, then chunked on a line of its own",
       "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", false},
      {"empty elements", "Transfer-Encoding: ,gzip,, chunked,\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t handled = count(server->logText(), "ajax request for user info");
    RawClient client(port());
    ASSERT_TRUE(
        client.send(get("/GetUserInfo", "POST", c.lines) + (c.refused ? "" : "0\r\n\r\n") + next));
    const auto first = client.readResponse();
    ASSERT_TRUE(first);
    if (c.refused) {
      EXPECT_EQ(first->statusLine, "HTTP/1.1 400 Bad Request");
      EXPECT_EQ(first->header("Connection"), "close");
      // (A connection kept open would hold the read until its time-out.)
      if (first->status == 400) {
        EXPECT_EQ(client.readToEof(), "") << "what came after the head was read as a request";
      }
    } else {
      EXPECT_EQ(first->body, "testUserId");
      const auto second = client.readResponse();
      ASSERT_TRUE(second);
      EXPECT_EQ(second->body, "testUserId");
    }
    // No handler ran for a refused request.
    ASSERT_TRUE(httpRequest(port(), get("/GetUserInfo?mark")));
    const std::size_t expected = handled + 1 + (c.refused ? 0 : 2);
    ASSERT_TRUE(server->waitForLogCount("ajax request for user info", expected));
    EXPECT_EQ(count(server->logText(), "ajax request for user info"), expected);
  }
}

TEST_F(Http, Http11NeedsExactlyOneHost) {
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"HTTP/1.1 without Host", "GET /GetUserInfo HTTP/1.1\r\n\r\n", 400},
      {"two Host lines", "GET /GetUserInfo HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", 400},
      {"two Host lines in other case", "GET /GetUserInfo HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n",
       400},
      {"one Host", "GET /GetUserInfo HTTP/1.1\r\nHOST: a\r\n\r\n", 200},
      {"an empty Host", "GET /GetUserInfo HTTP/1.1\r\nHost:\r\n\r\n", 200},
      {"HTTP/1.0 without Host", "GET /GetUserInfo HTTP/1.0\r\n\r\n", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port());
    ASSERT_TRUE(client.send(c.request));
    const auto res = client.readResponse();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (c.status == 400 && res->status == 400) {
      EXPECT_EQ(res->header("Connection"), "close");
      EXPECT_EQ(client.readToEof(), "");
    }
  }
}

// The server's socket of the client connection on `clientPort` (a copy, in this process), from
// the service's descriptors; or why there is none.
struct ServerSocket {
  int fd = -1;
  std::string why;
  ~ServerSocket() {
    if (fd >= 0) ::close(fd);
  }
};

void findServerSocket(pid_t pid, std::uint16_t serverPort, std::uint16_t clientPort,
                      ServerSocket& out) {
  char local[32], remote[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", serverPort);
  std::snprintf(remote, sizeof remote, "0100007F:%04X", clientPort);
  std::string inode;
  std::istringstream table(readFile("/proc/net/tcp"));
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string f[10];
    for (std::string& x : f) fields >> x;
    if (f[1] == local && f[2] == remote) inode = f[9];
  }
  if (inode.empty()) {
    out.why = "the connection is not in /proc/net/tcp";
    return;
  }
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& e : std::filesystem::directory_iterator(fds)) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec).string() != "socket:[" + inode + "]") continue;
    const int process = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (process < 0) {
      out.why = std::string("pidfd_open: ") + std::strerror(errno);
      return;
    }
    out.fd = static_cast<int>(
        ::syscall(SYS_pidfd_getfd, process, std::stoi(e.path().filename().string()), 0));
    if (out.fd < 0) out.why = std::string("pidfd_getfd: ") + std::strerror(errno);
    ::close(process);
    return;
  }
  out.why = "the service holds no descriptor of the connection";
}

// Nagle's algorithm holds back a reply sent while the one before it is not yet acknowledged
// until it is, and the client delays that acknowledgement (40 ms and more): a second pipelined
// request, or a message after the 101 reply, would wait so. Every connection the service
// accepts has no delay, on either protocol.
TEST_F(Http, RepliesLeaveWithoutWaitingForTheClientsAcknowledgement) {
  WSTEST_SKIP_FOR_WINDOWS("socket the test can look into");
  const auto noDelay = [](std::uint16_t clientPort) -> std::optional<int> {
    ServerSocket s;
    findServerSocket(server->pid(), port(), clientPort, s);
    if (s.fd < 0) {
      ADD_FAILURE() << s.why;
      return std::nullopt;
    }
    int on = -1;
    socklen_t len = sizeof on;
    EXPECT_EQ(::getsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0) << std::strerror(errno);
    return on;
  };
  WsClient http(port());
  http.send(get("/GetUserInfo") + get("/GetUserInfo"));
  for (int i = 0; i < 2; ++i) {
    const std::string head = http.readHttpHead();
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
    EXPECT_EQ(http.readBody(10), "testUserId");
  }
  EXPECT_EQ(noDelay(http.localPort()), 1) << "an HTTP connection";
  WsClient ws(port());
  ws.upgrade("/WSGetUserInfo");
  EXPECT_EQ(noDelay(ws.localPort()), 1) << "an upgraded connection";
  ws.send(clientFrame(1, "q"));
  EXPECT_EQ(ws.readMessage().payload, "testUserId");
}

// A browser asks first whether a page may send what pages may not send unasked; the answer
// allows it from every origin. (A real browser's use of it: tests/interop/chromium_test.py.)
TEST_F(Http, CorsPreflightAllowsEveryMethodAndTheHeadersAskedFor) {
  const std::size_t handled = count(server->logText(), "ajax preflight for user info");
  struct Case {
    const char* name;
    std::string asked;  // the Access-Control-Request-* lines
    std::string methods;
    std::optional<std::string> headers;
  };
  const Case cases[] = {
      {"PUT", "Access-Control-Request-Method: PUT\r\n", "PUT", std::nullopt},
      {"GET with headers of its own",
       "Access-Control-Request-Method: GET\r\n"
       "Access-Control-Request-Headers: x-token,authorization\r\n",
       "GET", "x-token,authorization"},
      {"a JSON POST",
       "Access-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: content-type\r\n",
       "POST", "content-type"},
      {"a method of its own", "Access-Control-Request-Method: PURGE\r\n", "PURGE", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto res =
        httpRequest(port(), get("/GetUserInfo", "OPTIONS", "Origin: null\r\n" + c.asked));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->statusLine, "HTTP/1.1 204 No Content");
    EXPECT_EQ(res->body, "");
    EXPECT_EQ(res->header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(res->header("Access-Control-Allow-Methods"), c.methods);
    EXPECT_EQ(res->header("Access-Control-Allow-Headers"), c.headers);
    EXPECT_EQ(res->header("Access-Control-Max-Age"), "86400");
    EXPECT_EQ(res->header("Content-Length"), std::nullopt);
  }
  ASSERT_TRUE(
      server->waitForLogCount("[I] ajax preflight for user info\n", handled + std::size(cases)));
  // An OPTIONS request that is no preflight is answered as any other method.
  const auto plain = httpRequest(port(), get("/GetUserInfo", "OPTIONS"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 200);
  EXPECT_EQ(plain->body, "testUserId");
}

TEST_F(Http, AbsoluteFormTargetIsRoutedByItsPath) {
  const auto res = httpRequest(port(), get("http://example.test/GetUserInfo"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "testUserId");
}

TEST(HttpUserId, EmptyIdAndSniffedContentType) {
  struct Case {
    std::string id;
    std::string contentType;
  };
  const std::vector<Case> cases = {
      {"", "text/plain; charset=utf-8"},
      {"<html>alice", "text/html; charset=utf-8"},
      {std::string("\x01\x02", 2), "application/octet-stream"},
  };
  for (const Case& c : cases) {
    // The id is a command-line flag, so each row needs a server of its own rather than the shared
    // one.
    ServerProcess server(withArgs({"-testId", c.id}));
    const auto res = httpRequest(server.port(), get("/GetUserInfo"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, c.id);
    EXPECT_EQ(res->header("Content-Length"), std::to_string(c.id.size()));
    EXPECT_EQ(res->header("Content-Type"), c.contentType);
    // The newline makes the wait end only when the whole line is written. With an empty id the
    // text is just "id=" and the line end, and without the newline a longer id would match too.
    ASSERT_TRUE(server.waitForLog("[I] ajax test send user id=" + c.id + "\n"));
    const auto messages = logMessages(server.logText());
    EXPECT_EQ(messages.back(), "[I] ajax test send user id=" + c.id);
  }
}

// The CPU time the process has used so far, user and system, from /proc/<pid>/stat.
std::chrono::milliseconds processCpu(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // After the name in parentheses: the state, then utime and stime as the 12th and 13th fields.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;
  long long user = 0, system = 0;
  fields >> user >> system;
  return std::chrono::milliseconds((user + system) * 1000 / ::sysconf(_SC_CLK_TCK));
}

TEST(HttpAccept, RunningOutOfDescriptorsDoesNotEndServing) {
  WSTEST_SKIP_FOR_WINDOWS("limit on descriptors");
#ifdef WSTEST_UBSAN_VPTR
  // The first time UBSan's vptr check meets a type it probes memory through a pipe; with no
  // descriptor left that fails, and it reports a false error and ends the process. The
  // thread-sanitizer and plain builds run this test.
  GTEST_SKIP() << "UBSan's vptr check needs descriptors of its own";
#endif
  ServerProcess server;
  // Whatever goes wrong, what the server said is part of the report.
  struct Report {
    const ServerProcess& s;
    ~Report() {
      if (::testing::Test::HasFailure()) ADD_FAILURE() << "server stderr:\n" << s.err();
    }
  } report{server};
  ASSERT_TRUE(httpRequest(server.port(), get("/GetUserInfo", "GET", "Connection: close\r\n")));
  const rlimit limit{48, 48};
  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, &limit, nullptr), 0) << std::strerror(errno);
  const auto fdDir = std::filesystem::path("/proc") / std::to_string(server.pid()) / "fd";
  auto openFds = [&] {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(fdDir, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      ++n;
    }
    return n;
  };
  {
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 80; ++i) clients.push_back(std::make_unique<RawClient>(server.port()));
    // The server has used up its descriptors, with connections still waiting to be accepted.
    ASSERT_TRUE(eventually([&] { return openFds() >= limit.rlim_cur; })) << openFds();
    // It waits for a descriptor to come free, and the system's reports of the connections
    // waiting meanwhile do not keep its loops turning: half a second costs it next to no CPU
    // (a loop that turned on them would take the whole of it).
    const std::chrono::milliseconds cpuBefore = processCpu(server.pid());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LT(processCpu(server.pid()) - cpuBefore, std::chrono::milliseconds(200));
    ASSERT_TRUE(clients.front()->send(get("/GetUserInfo")));
    const auto res = clients.front()->readResponse();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "testUserId");
  }
  for (int i = 0; i < 3; ++i) {
    const auto res = httpRequest(server.port(), get("/GetUserInfo"));
    ASSERT_TRUE(res) << i;
    EXPECT_EQ(res->body, "testUserId");
  }
  EXPECT_EQ(server.waitExit(std::chrono::milliseconds(0)), std::nullopt);
}

}  // namespace
}  // namespace wstest::testing
