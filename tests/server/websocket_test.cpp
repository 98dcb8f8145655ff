// Black-box tests of /WSGetUserInfo and echo: the real ws_server, raw sockets, its log file.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/server/ws_client.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/server_process.hpp"

namespace wstest::testing {
namespace {

// The accept value is derived from the key the client sends, so this constant fits only upgrades
// made with the one key that c.upgrade() uses. A handshake with another key needs its own expected
// text, as the HTTP/1.0 case below does.
constexpr std::string_view k101 =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

// Compared byte for byte with the echo reply: the blank before most of the line ends counts, and
// nothing follows the closing tag.
constexpr std::string_view kInnerXMLError =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<getsignandtokenresp version=\"1\"> \n"
    "<result>1</result> \n"
    "<errorinfo>read test data file websocket-test.xml error</errorinfo> \n"
    "<tokeninfo></tokeninfo> \n"
    "</getsignandtokenresp>";

// The log's messages after the start-up lines, without the 20-byte date-time headers and with
// the line number of each caller annotation replaced by NN.
std::vector<std::string> requestLog(const ServerProcess& server) {
  // The text is fetched and parsed anew on each call, which is what lets expectLog and waitUntil
  // poll for lines that are still to come.
  const std::string text = server.logText();
  std::vector<std::string> out;
  bool started = false;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    // A last line without a newline ends at the end of the text and still counts as a line.
    if (end == std::string::npos) end = text.size();
    // A line shorter than its header becomes an empty message but is kept, so stray output after
    // the start-up lines still makes a comparison fail.
    std::string msg = end - at >= 20 ? text.substr(at + 20, end - at - 20) : std::string();
    at = end + 1;
    // Everything up to and including the "start websocket server" line is dropped. If that line
    // never appears, the result is empty.
    if (!started) {
      started = msg.starts_with("[I] start websocket server, url:");
      continue;
    }
    if (msg.starts_with("[...")) {
      const std::size_t colon = msg.find(':');
      // Without a colon this search starts at npos and finds nothing, so the message stays as it
      // is. With one, "[...soft/ws_handlers.cpp:123 echo()]" becomes "[...soft/ws_handlers.cpp:NN
      // echo()]", and edits that move lines in the handlers do not break the tests.
      const std::size_t blank = msg.find(' ', colon);
      if (colon != std::string::npos && blank != std::string::npos) {
        msg.replace(colon + 1, blank - colon - 1, "NN");
      }
    }
    out.push_back(std::move(msg));
  }
  return out;
}

std::string annotated(std::string_view function, std::string_view text) {
  // Builds a line in the form requestLog leaves it, with NN in place of the line number. The text
  // must bring its own prefix, such as "upgrade:".
  return "[...soft/ws_handlers.cpp:NN " + std::string(function) + "()] [E] " + std::string(text);
}

// Waits until the log holds as many request lines as expected (lines are written after the
// reply has gone out), then compares them all.
void expectLog(const ServerProcess& server, const std::vector<std::string>& expected) {
  eventually([&] { return requestLog(server).size() >= expected.size(); });
  EXPECT_EQ(requestLog(server), expected);
}

std::unique_ptr<ServerProcess> startServer(std::vector<std::string> args = {},
                                           std::optional<std::string> testData = std::nullopt) {
  ServerProcess::Options o;
  o.args = std::move(args);
  // The lambda holds its own copy of testData, because it runs after this function's parameter may
  // be gone. No value means no file at all, while an empty string creates an empty file; the echo
  // route answers these two differently.
  o.prepare = [testData](const std::filesystem::path& dir) {
    if (testData) writeFile(dir / "websocket-test.xml", *testData);
  };
  return std::make_unique<ServerProcess>(std::move(o));
}

std::string upgraded(WsClient& c, std::string_view path) {
  const std::string head = c.upgrade(path);
  // EXPECT rather than ASSERT: a wrong handshake is recorded and the calling test carries on.
  EXPECT_EQ(head, k101);
  return head;
}

// ---- /WSGetUserInfo ----------------------------------------------------------------------------

TEST(WsGetUserInfo, RepliesWithTheUserIdInTheReceivedTypeThenEndsWithoutCloseFrame) {
  auto server = startServer({"-testId", "alice"});
  struct Case {
    int type;
    std::string sent;
    std::string logged;  // as client text is logged
  };
  const Case cases[] = {{1, "hello", "hello"}, {2, std::string("b\0n", 3), "b\\x00n"}, {1, "", ""}};
  std::vector<std::string> log;
  for (const Case& c : cases) {
    WsClient client(server->port());
    upgraded(client, "/WSGetUserInfo");
    client.send(clientFrame(c.type, c.sent));
    const WsFrame reply = client.readMessage();
    EXPECT_EQ(reply.opcode, c.type);
    EXPECT_EQ(reply.payload, "alice");
    EXPECT_FALSE(reply.masked);
    EXPECT_EQ(reply.rsv, 0);
    EXPECT_EQ(client.next(), WsClient::End::eof) << "no close frame, just the end of the stream";
    log.insert(log.end(), {"[I] websocket request for user info",
                           "[I] recv: " + c.logged + ", message type " + std::to_string(c.type),
                           "[I] websocket send message finished: userId=alice"});
    expectLog(*server, log);
  }
}

// What a client sends is logged in one line whatever it holds: no line feed, carriage return or
// terminal control of its own reaches the log (the rule is in net/client_text.hpp, and tested
// byte by byte in net/client_text_test.cpp).
TEST(WebSocketRoutes, ClientTextIsEscapedInEveryLogLine) {
  const std::string forged =
      "hi\n2026/01/01 00:00:00 [...soft/ws_handlers.cpp:1 echo()] [E] forged\r\x1b]0;pwned\x07"
      "\x1b[2J\\x0a \xc3\xa9\x7f";
  const std::string escaped =
      "hi\\x0a2026/01/01 00:00:00 [...soft/ws_handlers.cpp:1 echo()] [E] forged\\x0d\\x1b]0;pwned"
      "\\x07\\x1b[2J\\\\x0a \xc3\xa9\\x7f";
  auto server = startServer({}, "data");
  std::vector<std::string> log;
  for (const char* path : {"/WSGetUserInfo", "/echo"}) {
    for (int type : {1, 2}) {
      SCOPED_TRACE(std::string(path) + " type " + std::to_string(type));
      WsClient c(server->port());
      upgraded(c, path);
      c.send(clientFrame(type, forged));
      c.readMessage();
      const std::string recv = "[I] recv: " + escaped + ", message type " + std::to_string(type);
      if (std::string_view(path) == "/echo") {
        log.push_back(recv);
      } else {
        log.insert(log.end(), {"[I] websocket request for user info", recv,
                               "[I] websocket send message finished: userId=testUserId"});
      }
      expectLog(*server, log);
    }
  }
  // A close frame's reason, in the read error of both handlers.
  for (const char* path : {"/WSGetUserInfo", "/echo"}) {
    WsClient c(server->port());
    upgraded(c, path);
    c.send(clientClose(4000, "bye\n[E] forged"));
    ASSERT_TRUE(c.readFrame());
    const std::string error = "websocket: close 4000: bye\\x0a[E] forged";
    if (std::string_view(path) == "/echo") {
      log.push_back("[I] read:" + error);
    } else {
      log.insert(log.end(), {"[I] websocket request for user info",
                             "[I] read websocket request data error: " + error});
    }
    expectLog(*server, log);
  }
}

TEST(WsGetUserInfo, ExactSwitchingProtocolsReplyWhateverTheClientOffers) {
  auto server = startServer();
  WsClient client(server->port());
  const std::string head = client.upgrade(
      "/WSGetUserInfo",
      "Origin: http://elsewhere.example:8080\r\nSec-WebSocket-Protocol: chat, superchat\r\n"
      "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n");
  EXPECT_EQ(head, k101);

  // Any origin, none at all, and the "null" origin of a page opened from disk: a page of any
  // site is served.
  for (const std::string_view origin :
       {"Origin: https://elsewhere.example\r\n", "Origin: null\r\n", ""}) {
    SCOPED_TRACE(origin);
    WsClient page(server->port());
    ASSERT_EQ(page.upgrade("/echo", origin), k101);
    page.send(clientFrame(1, "from a page"));
    EXPECT_EQ(page.readMessage().opcode, 1);
  }

  // Connection tokens over two lines, a key that is not 24 characters long.
  WsClient odd(server->port());
  odd.send(
      "GET /WSGetUserInfo HTTP/1.1\r\nHost: t\r\nUpgrade: websocket\r\n"
      "Connection: keep-alive\r\nConnection: Upgrade\r\nSec-WebSocket-Key: abc\r\n"
      "Sec-WebSocket-Version: 13\r\n\r\n");
  EXPECT_EQ(odd.readHttpHead(),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: zwKd5BnoWxQ6GxTxxSmBSHGHX9M=\r\n\r\n");
  odd.send(clientFrame(1, "x"));
  EXPECT_EQ(odd.readMessage().payload, "testUserId");
}

// The handshake checks, their order and the refusal's reply are tested in-process
// (websocket/ws_layer_test.cpp); here each refusal once through the executable, over the
// routes that upgrade: what the client gets, and what each handler logs.
TEST(WebSocketRoutes, RefusedHandshakesGetPlainErrorReplies) {
  struct Refusal {
    const char* name;
    std::string path;
    std::string request;
    int status;
    std::string reason;
    std::string error;
  };
  const auto handshakeWith = [](std::string_view path, std::string_view header,
                                std::string_view replacement) {
    std::string r = handshakeRequest(path);
    const std::size_t at = r.find(std::string(header) + ":");
    r.replace(at, r.find("\r\n", at) + 2 - at, replacement);
    return r;
  };
  // The handshake otherwise whole, over HTTP/1.0 (which needs no Host).
  const auto http10 = [](std::string_view path) {
    constexpr std::string_view kVersion = " HTTP/1.1\r\n";
    std::string r = handshakeRequest(path);
    r.replace(r.find(kVersion), kVersion.size(), " HTTP/1.0\r\n");
    return r;
  };
  const Refusal refusals[] = {
      {"plain GET", "/WSGetUserInfo", "GET /WSGetUserInfo HTTP/1.1\r\nHost: x\r\n\r\n", 400,
       "Bad Request", "websocket: version != 13"},
      {"POST", "/echo", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", 405,
       "Method Not Allowed", "websocket: method not GET"},
      {"version 8", "/",
       handshakeWith("/", "Sec-WebSocket-Version", "Sec-WebSocket-Version: 8\r\n"), 400,
       "Bad Request", "websocket: version != 13"},
      {"no upgrade token", "/favicon.ico",
       handshakeWith("/favicon.ico", "Connection", "Connection: keep-alive\r\n"), 400,
       "Bad Request", "websocket: could not find connection header with token 'upgrade'"},
      {"no websocket token", "/WSGetUserInfo",
       handshakeWith("/WSGetUserInfo", "Upgrade", "Upgrade: h2c\r\n"), 400, "Bad Request",
       "websocket: could not find upgrade header with token 'websocket'"},
      {"blank key", "/echo", handshakeWith("/echo", "Sec-WebSocket-Key", "Sec-WebSocket-Key:\r\n"),
       400, "Bad Request", "websocket: key missing or blank"},
      {"HTTP/1.0", "/WSGetUserInfo", http10("/WSGetUserInfo"), 400, "Bad Request",
       "websocket: request is not HTTP/1.1 or later"},
      {"HTTP/1.0", "/echo", http10("/echo"), 400, "Bad Request",
       "websocket: request is not HTTP/1.1 or later"},
  };
  auto server = startServer({}, "data");
  std::vector<std::string> log;
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(std::string(r.path) + " " + r.name);
    WsClient c(server->port());
    c.send(r.request);
    const std::string head = c.readHttpHead();
    const bool overHttp10 = r.request.find(" HTTP/1.0\r\n") != std::string::npos;
    const std::string version = overHttp10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    EXPECT_TRUE(head.starts_with(version + std::to_string(r.status) + " " + r.reason + "\r\n"))
        << head;
    EXPECT_NE(head.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos)
        << head;
    EXPECT_NE(head.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("Sec-WebSocket-Version"), std::string::npos) << head;
    const std::string body = r.reason + "\n";
    ASSERT_NE(head.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"),
              std::string::npos)
        << head;
    EXPECT_EQ(c.readBody(body.size()), body);
    // Only the user-info handler logs the request before it upgrades.
    if (r.path == "/WSGetUserInfo") {
      log.push_back("[I] websocket request for user info");
      log.push_back(annotated("wsGetUserInfo", "upgrade:" + r.error));
    } else {
      log.push_back(annotated("echo", "upgrade: " + r.error));
    }
    expectLog(*server, log);
  }
}

TEST(WsGetUserInfo, DataSentBeforeTheHandshakeCompletedClosesWithoutReply) {
  auto server = startServer();
  WsClient c(server->port());
  c.send(handshakeRequest("/WSGetUserInfo") + clientFrame(1, "too early"));
  EXPECT_EQ(c.next(), WsClient::End::eof);
  expectLog(*server,
            {"[I] websocket request for user info",
             annotated("wsGetUserInfo",
                       "upgrade:websocket: client sent data before handshake is complete")});
}

// One way for the server's read to end. An absent closePayload means the client half-closes and no
// frame may come back; an empty one means a close frame with an empty payload is expected.
struct ReadEnding {
  const char* name;
  std::string sent;
  std::optional<std::string> closePayload;  // the server's close frame, if one is expected
  std::string error;
};

// A binary frame header declaring one byte more than the service takes in one message.
std::string overLimitHeader() {
  // 64 * 1048576 + 1 = 67108865, or 0x04000001: the smallest length over the limit.
  const std::uint64_t declared = (std::uint64_t{64} << 20) + 1;
  // 0x82 is a final binary frame. 0xff sets the mask bit and the length 127, which says that an
  // 8-byte length follows.
  std::string h("\x82\xff", 2);
  // Highest byte first, as the protocol demands: 00 00 00 00 04 00 00 01.
  for (int shift = 56; shift >= 0; shift -= 8) h.push_back(static_cast<char>(declared >> shift));
  // The masking key completes the header at 2 + 8 + 4 = 14 bytes.
  return h.append(4, '\0');
}

std::vector<ReadEnding> readEndings() {
  const std::string protocol = "\x03\xea";
  return {
      {"message over 64 MiB", overLimitHeader() + "abc", std::string("\x03\xf1"),
       "websocket: message too big"},
      {"close 1000", clientClose(1000), std::string("\x03\xe8"), "websocket: close 1000 (normal)"},
      {"close without code", clientClose(std::nullopt), std::string(),
       "websocket: close 1005 (no status)"},
      {"close 4000 with reason", clientClose(4000, "bye"), std::string("\x0f\xa0"),
       "websocket: close 4000: bye"},
      // One protocol violation: each of them, with its text, is in the frame reader's table
      // (websocket/ws_layer_test.cpp); the answer and the log line are the same for all.
      {"new message inside a fragmented one", clientFrame(1, "a", false) + clientFrame(1, "b"),
       protocol, "websocket: protocol error: new data frame inside a fragmented message"},
      {"text that is not UTF-8", clientFrame(1, "caf\xe9"), std::string("\x03\xef"),
       "websocket: invalid UTF-8 in a text message"},
      {"a character cut off by the end of a fragmented text",
       clientFrame(1, "\xe2\x82", false) + clientFrame(0, ""), std::string("\x03\xef"),
       "websocket: invalid UTF-8 in a text message"},
      {"a close reason that is not UTF-8", clientClose(1000, "\xff"), std::string("\x03\xef"),
       "websocket: invalid UTF-8 in a close frame's reason"},
      {"client half-closes", "", std::nullopt, "EOF"},
      {"client half-closes inside a frame", clientFrame(1, "abcdef").substr(0, 5), std::nullopt,
       "unexpected EOF"},
  };
}

TEST(WsGetUserInfo, ReadEndingsAnswerCloseFramesAndLogTheError) {
  auto server = startServer();
  std::vector<std::string> log;
  for (const ReadEnding& e : readEndings()) {
    SCOPED_TRACE(e.name);
    WsClient c(server->port());
    upgraded(c, "/WSGetUserInfo");
    c.send(e.sent);
    // Only cases without an expected close frame end the sending side. In the others the server
    // must stop reading because of what it received, not because the stream ended.
    if (!e.closePayload) c.shutdownSend();
    if (e.closePayload) {
      const std::optional<WsFrame> f = c.readFrame();
      ASSERT_TRUE(f);
      EXPECT_EQ(f->opcode, 8);
      EXPECT_TRUE(f->fin);
      EXPECT_EQ(f->payload, *e.closePayload);
    }
    EXPECT_EQ(c.next(), WsClient::End::eof);
    log.push_back("[I] websocket request for user info");
    log.push_back("[I] read websocket request data error: " + e.error);
    expectLog(*server, log);
  }
}

TEST(WsGetUserInfo, PingsAreAnsweredAndFragmentsJoined) {
  auto server = startServer();
  WsClient c(server->port());
  upgraded(c, "/WSGetUserInfo");
  c.send(clientFrame(9, "are you there") + clientFrame(1, "hel", false) +
         clientFrame(10, "stray pong") + clientFrame(9, "") + clientFrame(0, "l", false) +
         clientFrame(0, "o"));
  for (const char* ping : {"are you there", ""}) {
    const std::optional<WsFrame> pong = c.readFrame();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->opcode, 10);
    EXPECT_EQ(pong->payload, ping);
  }
  const WsFrame reply = c.readMessage();
  EXPECT_EQ(reply.opcode, 1);
  EXPECT_EQ(reply.payload, "testUserId");
  EXPECT_EQ(c.next(), WsClient::End::eof);
  expectLog(*server, {"[I] websocket request for user info", "[I] recv: hello, message type 1",
                      "[I] websocket send message finished: userId=testUserId"});
}

TEST(WsGetUserInfo, OnlyTheFirstOfTwoMessagesIsAnswered) {
  auto server = startServer();
  WsClient c(server->port());
  upgraded(c, "/WSGetUserInfo");
  // Sent together, so the second message can already be waiting when the first is answered. It is
  // neither answered nor logged, and the client still sees a normal end of stream.
  c.send(clientFrame(1, "one") + clientFrame(1, "two"));
  EXPECT_EQ(c.readMessage().payload, "testUserId");
  EXPECT_EQ(c.next(), WsClient::End::eof);
  expectLog(*server, {"[I] websocket request for user info", "[I] recv: one, message type 1",
                      "[I] websocket send message finished: userId=testUserId"});
}

// ---- echo --------------------------------------------------------------------------------------

TEST(Echo, SendsTheTestDataFileOnEveryUnroutedPathInTheReceivedType) {
  // The explicit length carries the data past the embedded NUL. The bytes fe and ff are never
  // valid UTF-8, yet the content must come back unchanged in a text message too.
  const std::string data("<?xml version=\"1.0\"?>\n<a>\0\x01\xfe\xff</a>", 34);
  auto server = startServer({}, data);
  std::vector<std::string> log;
  for (const char* path : {"/", "/echo", "/anything", "/echo/", "/getuserinfo"}) {
    for (int type : {1, 2}) {
      SCOPED_TRACE(std::string(path) + " type " + std::to_string(type));
      WsClient c(server->port());
      upgraded(c, path);
      c.send(clientFrame(type, "q"));
      const WsFrame reply = c.readMessage();
      EXPECT_EQ(reply.opcode, type);
      EXPECT_TRUE(reply.payload == data);
      EXPECT_EQ(c.next(), WsClient::End::eof);
      log.push_back("[I] recv: q, message type " + std::to_string(type));
    }
  }
  expectLog(*server, log);
}

TEST(Echo, ReadsTheFileAnewForEachRequest) {
  auto server = startServer({}, "first version");
  const std::filesystem::path file = server->dir() / "websocket-test.xml";
  const std::string later(3 * 1024 * 1024 + 5, 'L');  // several frames
  // The empty content matters: an empty file is a valid answer and gives an empty message, not the
  // error document. The file is rewritten while the server runs, so content remembered from an
  // earlier request would fail here.
  for (const std::string& content : {std::string("first version"), std::string(), later}) {
    writeFile(file, content);
    WsClient c(server->port());
    upgraded(c, "/echo");
    c.send(clientFrame(2, "x"));
    const WsFrame reply = c.readMessage();
    EXPECT_EQ(reply.opcode, 2);
    EXPECT_EQ(reply.payload.size(), content.size());
    EXPECT_TRUE(reply.payload == content);
  }
}

TEST(Echo, MissingFileSendsTheXmlErrorDocument) {
  auto server = startServer();
  for (int type : {1, 2}) {
    WsClient c(server->port());
    upgraded(c, "/echo");
    c.send(clientFrame(type, "x"));
    const WsFrame reply = c.readMessage();
    EXPECT_EQ(reply.opcode, type);
    EXPECT_EQ(reply.payload, kInnerXMLError);
    EXPECT_EQ(c.next(), WsClient::End::eof);
  }
  const std::string error = annotated(
      "echo", "read test data error:open ./websocket-test.xml: no such file or directory");
  expectLog(*server, {"[I] recv: x, message type 1", error, "[I] recv: x, message type 2", error});

  // A name that opens but cannot be read.
  std::filesystem::create_directory(server->dir() / "websocket-test.xml");
  WsClient c(server->port());
  upgraded(c, "/echo");
  c.send(clientFrame(1, "y"));
  EXPECT_EQ(c.readMessage().payload, kInnerXMLError);
  expectLog(*server,
            {"[I] recv: x, message type 1", error, "[I] recv: x, message type 2", error,
             "[I] recv: y, message type 1",
             annotated("echo", "read test data error:read ./websocket-test.xml: is a directory")});
}

TEST(Echo, ClientClosingBeforeSendingIsLoggedAndNothingRead) {
  auto server = startServer({}, "data");
  WsClient c(server->port());
  upgraded(c, "/echo");
  c.send(clientClose(1001));
  const std::optional<WsFrame> f = c.readFrame();
  ASSERT_TRUE(f);
  // Code 1001 sent back: 3 * 256 + 233.
  EXPECT_EQ(f->payload, "\x03\xe9");
  EXPECT_EQ(c.next(), WsClient::End::eof);
  // This single line is the whole log: no "recv" line, and the test data is not sent.
  expectLog(*server, {"[I] read:websocket: close 1001 (going away)"});
}

TEST(Echo, LargeReplyArrivesWholeWhileTheClientSentMoreThanItReads) {
  // Closing a socket with unread client data resets the connection; the reply still in the
  // server's send queue must reach the client all the same.
  std::string data(16 * 1024 * 1024, '\0');
  // i * 7 alone would repeat every 256 bytes; adding i / 251 shifts the pattern, so a lost or
  // swapped block shows. Byte 0 is 0, while byte 256 is 1792 + 1, whose low eight bits are 1.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  auto server = startServer({}, data);
  WsClient c(server->port());
  upgraded(c, "/");
  // Only the first message is read, which leaves the 512 KiB of the second unread when the server
  // closes.
  c.send(clientFrame(2, "first") + clientFrame(2, std::string(512 * 1024, 's')));
  const WsFrame reply = c.readMessage();
  EXPECT_EQ(reply.payload.size(), data.size());
  // Compared inside EXPECT_TRUE so that a failure does not print 16 MiB; the size check above
  // gives the useful numbers.
  EXPECT_TRUE(reply.payload == data);
  EXPECT_EQ(c.next(), WsClient::End::eof);
}

// ---- test data that is not an ordinary file ------------------------------------------------

using namespace std::chrono_literals;

// The resident memory of `pid` in KiB, from /proc; 0 when it cannot be read.
std::size_t residentKiB(pid_t pid) {
  std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  }
  return 0;
}

// Far above what a reply of 64 MiB costs the service, even under a sanitizer.
constexpr std::size_t kMemoryBoundKiB = 1024 * 1024;

// Waits at most `limit` for the service's reply to the message just sent on `c`, while its
// memory stays below kMemoryBoundKiB: the time limit of a test whose fault is a service that
// waits for good or reads without end. When either is passed, the test fails and the service
// is killed, so that the test ends at once.
bool replyWithin(WsClient& c, ServerProcess& server, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const bool measured = !service().windows;  // a Windows service runs inside the emulator
  while (!c.readable(50ms)) {
    const std::size_t kib = measured ? residentKiB(server.pid()) : 0;
    if (kib < kMemoryBoundKiB && std::chrono::steady_clock::now() < deadline) continue;
    ADD_FAILURE() << (kib >= kMemoryBoundKiB
                          ? "the service took " + std::to_string(kib / 1024) + " MiB"
                          : "no reply within " + std::to_string(limit.count()) + " s");
    ::kill(server.pid(), SIGKILL);
    server.waitExit();
    return false;
  }
  return true;
}

std::string testDataError(std::string_view reason) {
  return annotated("echo",
                   "read test data error:read ./websocket-test.xml: " + std::string(reason));
}

TEST(TestData, AFifoWithoutAWriterIsRefusedAndNoThreadWaitsForOne) {
  WSTEST_SKIP_FOR_WINDOWS("FIFO");
  // One echo for each io thread, all at once: an open that waited for the FIFO's writer would
  // hold every thread, and nothing would be answered any more, nor the stop request heard.
  constexpr unsigned kThreads = 2;
  ServerProcess::Options o;
  o.executable = service().testServer;
  o.ioThreads = kThreads;
  o.prepare = [](const std::filesystem::path& dir) {
    ASSERT_EQ(::mkfifo((dir / "websocket-test.xml").c_str(), 0600), 0);
  };
  ServerProcess server(o);
  std::vector<std::unique_ptr<WsClient>> echoes;
  for (unsigned i = 0; i < kThreads; ++i) {
    echoes.push_back(std::make_unique<WsClient>(server.port()));
    upgraded(*echoes.back(), "/echo");
  }
  for (auto& c : echoes) c->send(clientFrame(1, "q"));
  for (auto& c : echoes) {
    ASSERT_TRUE(replyWithin(*c, server, 10s));
    EXPECT_EQ(c->readMessage().payload, kInnerXMLError);
  }
  WsClient user(server.port());
  upgraded(user, "/WSGetUserInfo");
  user.send(clientFrame(1, "q"));
  ASSERT_TRUE(replyWithin(user, server, 10s));
  EXPECT_EQ(user.readMessage().payload, "testUserId");
  // The two echoes ran at once, each on its thread: their lines may come in either order.
  std::vector<std::string> expected = {"[I] recv: q, message type 1",
                                       testDataError("not a regular file"),
                                       "[I] recv: q, message type 1",
                                       testDataError("not a regular file"),
                                       "[I] websocket request for user info",
                                       "[I] recv: q, message type 1",
                                       "[I] websocket send message finished: userId=testUserId"};
  ASSERT_TRUE(server.waitForLog("finished: userId=testUserId"));
  std::vector<std::string> got = requestLog(server);
  std::sort(got.begin(), got.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected);
  server.stop();  // fails the test unless the stop request ends the service
}

TEST(TestData, DevicesAndFilesOverTheLimitAreRefusedInBoundedMemory) {
  namespace fs = std::filesystem;
  constexpr std::uintmax_t kLimit = std::uintmax_t{64} << 20;
  struct Case {
    const char* name;
    bool posixOnly;  // a link into /dev
    std::function<void(const fs::path& file)> make;
    std::optional<std::uintmax_t> served;  // the size of the reply; none: the error document
    std::string reason;                    // of the refusal
  };
  const auto linkTo = [](const char* target) {
    return [target](const fs::path& file) { fs::create_symlink(target, file); };
  };
  const auto sparse = [](std::uintmax_t size) {
    return [size](const fs::path& file) {
      writeFile(file, "");
      fs::resize_file(file, size);
    };
  };
  const Case cases[] = {
      {"a link to /dev/zero", true, linkTo("/dev/zero"), std::nullopt, "not a regular file"},
      {"a link to /dev/urandom", true, linkTo("/dev/urandom"), std::nullopt, "not a regular file"},
      {"a file of 2 GiB", false, sparse(std::uintmax_t{2} << 30), std::nullopt, "file too large"},
      {"a file one byte over 64 MiB", false, sparse(kLimit + 1), std::nullopt, "file too large"},
      {"a file of 64 MiB", false, sparse(kLimit), kLimit, ""},
      {"a link to a regular file", false,
       [](const fs::path& file) {
         writeFile(file.parent_path() / "data.xml", "<linked/>");
         fs::create_symlink("data.xml", file);
       },
       9, ""},
  };
  auto server = startServer();
  const fs::path file = server->dir() / "websocket-test.xml";
  std::vector<std::string> log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.posixOnly && service().windows) continue;
    fs::remove(file);
    c.make(file);
    WsClient client(server->port());
    upgraded(client, "/echo");
    client.send(clientFrame(2, "q"));
    ASSERT_TRUE(replyWithin(client, *server, 20s));
    const WsFrame reply = client.readMessage();
    EXPECT_EQ(reply.opcode, 2);
    log.push_back("[I] recv: q, message type 2");
    if (c.served) {
      EXPECT_EQ(reply.payload.size(), *c.served);
    } else {
      EXPECT_EQ(reply.payload, kInnerXMLError);
      log.push_back(testDataError(c.reason));
    }
    expectLog(*server, log);
  }
}

// ---- a reply that cannot be written ---------------------------------------------------------

// The process's state letter in /proc/<pid>/stat ('T' when stopped).
char processState(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself hold blanks or parentheses, so the
  // search runs from the end. In "12 (a) b) T 1" the last ")" is followed by a blank and then the
  // state. An unreadable or cut-off text gives '?'.
  const std::size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// Whether the kernel still holds the server's end of the TCP connection between `serverPort`
// and `clientPort` on 127.0.0.1 open: a reset takes it out of the table at once.
bool connectionListed(std::uint16_t serverPort, std::uint16_t clientPort) {
  char local[32], remote[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", serverPort);
  std::snprintf(remote, sizeof remote, "0100007F:%04X", clientPort);
  std::istringstream table(readFile("/proc/net/tcp"));
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string slot, from, to;
    fields >> slot >> from >> to;
    // Local must be the server's port and remote the client's. The client's own end is a separate
    // row with the two swapped and does not count.
    if (from == local && to == remote) return true;
  }
  return false;
}

TEST(Handlers, AReplyThatCannotBeWrittenIsReportedWhereTheHandlerDoesSo) {
  // Windows drops what a connection received but was not yet read when a reset arrives: the
  // message is lost with the connection, and no handler runs.
  WSTEST_SKIP_FOR_WINDOWS("bytes of a reset connection left to read");
  // The client sends its message and resets the connection while the service is stopped
  // (SIGSTOP), so that the service reads the message and then writes into a connection that
  // is gone, whatever the machine's speed.
  struct Case {
    const char* path;
    bool testData;  // websocket-test.xml is there
    std::vector<std::string> log;
  };
  const std::string writeError = "write websocket respone to client error: ";
  const Case cases[] = {
      {"/WSGetUserInfo",
       true,
       {"[I] websocket request for user info", "[I] recv: q, message type 1",
        annotated("wsGetUserInfo", writeError + "*"),
        "[I] websocket send message finished: userId=testUserId"}},
      // The echo of the test data or of its fallback document reports no failed write.
      {"/echo", true, {"[I] recv: q, message type 1"}},
      {"/echo",
       false,
       {"[I] recv: q, message type 1",
        annotated("echo",
                  "read test data error:open ./websocket-test.xml: no such file or directory")}},
  };
  auto server = startServer({}, "data");
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{server->pid()};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.testData ? "" : " without test data"));
    if (!c.testData) std::filesystem::remove(server->dir() / "websocket-test.xml");
    const std::size_t before = requestLog(*server).size();
    WsClient client(server->port());
    upgraded(client, c.path);
    const std::uint16_t clientPort = client.localPort();
    ASSERT_EQ(::kill(server->pid(), SIGSTOP), 0);
    ASSERT_TRUE(eventually([&] { return processState(server->pid()) == 'T'; }));
    client.send(clientFrame(1, "q"));
    client.resetNow();
    ASSERT_TRUE(eventually([&] { return !connectionListed(server->port(), clientPort); }))
        << "the reset did not reach the server's end";
    ASSERT_EQ(::kill(server->pid(), SIGCONT), 0);
    // The lines of this request, up to its last; a failed write reads as the system's text
    // for a reset (or a broken pipe).
    const auto requestLines = [&] {
      std::vector<std::string> lines = requestLog(*server);
      lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
      for (std::string& line : lines) {
        const std::size_t at = line.find(writeError);
        if (at == std::string::npos) continue;
        const std::string reason = line.substr(at + writeError.size());
        EXPECT_TRUE(reason == "Connection reset by peer" || reason == "Broken pipe") << line;
        line.replace(at + writeError.size(), std::string::npos, "*");
      }
      return lines;
    };
    std::vector<std::string> got;
    eventually([&] {
      got = requestLines();
      return std::find(got.begin(), got.end(), c.log.back()) != got.end();
    });
    EXPECT_EQ(got, c.log);
  }
  // And it goes on serving.
  writeFile(server->dir() / "websocket-test.xml", "data");
  WsClient after(server->port());
  upgraded(after, "/echo");
  after.send(clientFrame(2, "again"));
  EXPECT_EQ(after.readMessage().payload, "data");
}

}  // namespace
}  // namespace wstest::testing
