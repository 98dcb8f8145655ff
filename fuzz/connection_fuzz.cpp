// The HTTP request path up to the handler: the input is what one client sends, given to the
// real connection code (serveConnection) over a local socket pair, with a root handler that
// records each request it is given and replies. What the client gets back must be a sequence
// of well-formed HTTP/1.x responses: one for each recorded request, in order, as its handler
// made it (status, body, Content-Length, Date, version of the request), nothing after a
// response that closes the connection, and after the last recorded request at most the
// connection's own refusal of a malformed request (400 or 431, closing). A client that sends
// nothing gets nothing. The exchange runs on the events of its two ends alone: a connection
// that would wait for a timer, or for nothing at all, once the client has sent its input and
// ended its side, is reported as a hang at once, whatever the machine's speed; one that keeps
// running without end is left to libFuzzer's -timeout. Leaks are reported by the leak checker.
//
// The first input byte is the size of the pieces the client writes, each followed by a pause
// for the server to read (0: all at once); the rest is what the client sends, after which it
// shuts its sending side. The handler's reply depends on the request's target: a body or none,
// 204 and 304, no reply at all (the connection's empty 200), a closing 404, a large body, and
// a take-over of the connection that writes its own response.
//
//   ninja -C build-fuzz fuzz_connection
//   cd build-fuzz/fuzz
//   ./fuzz_connection -max_total_time=60 corpus-fuzz_connection ../../fuzz/corpus/fuzz_connection

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "server/soft/http/connection.hpp"
#include "server/soft/platform/io.hpp"
#include "server/soft/platform/readiness.hpp"
#include "server/soft/platform/sockets.hpp"

namespace {

namespace asio = wstest::server::asio;
namespace http = boost::beast::http;  // the client's side of the test
namespace server = wstest::server::http;
using server::Exchange;
using wstest::server::error_code;
using wstest::server::result;
using wstest::server::Socket;
using wstest::server::tcp;
namespace platform = wstest::server::platform;

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "connection invariant broken: %s\n", what);
  std::abort();
}

// What the handler does with a request.
enum class Act { body, typed, no_content, not_modified, no_reply, closing, large, take_over };
constexpr int kActs = 8;

constexpr std::string_view kTakenReply =
    "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\ntaken";

Act actFor(std::string_view target) {
  std::uint32_t h = 2166136261u;
  for (const char c : target) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return static_cast<Act>(h % kActs);
}

struct Recorded {
  std::string method;
  std::string target;
  unsigned version;
  Act act;
  unsigned status;
  std::string body;  // as the handler set it
};

struct RecordingRoot {
  std::vector<Recorded>& requests;

  void operator()(Exchange& ex) const {
    const auto& req = ex.request();
    check(req.version() == 10 || req.version() == 11, "a request is HTTP/1.0 or HTTP/1.1");
    check(!req.methodString().empty() && !req.target().empty(), "a request has method and target");
    Recorded rec{std::string(req.methodString()),
                 std::string(req.target()),
                 req.version(),
                 actFor(req.target()),
                 200,
                 {}};
    server::Reply res;
    switch (rec.act) {
      case Act::body:
        rec.body = rec.target;  // content type sniffed
        break;
      case Act::typed:
        rec.status = 201;
        res.set(http::field::content_type, "application/json");
        rec.body = "{\"created\":true}";
        break;
      case Act::no_content:
        rec.status = 204;
        rec.body = "dropped";  // no body goes with a 204
        break;
      case Act::not_modified: rec.status = 304; break;
      case Act::no_reply: requests.push_back(rec); return;
      case Act::closing:
        rec.status = 404;
        res.set(http::field::connection, "close");
        rec.body = "gone\n";
        break;
      case Act::large:
        rec.status = 500;
        rec.body.assign(64 * 1024 + 7, 'x');
        break;
      case Act::take_over: {
        requests.push_back(rec);
        result<server::TakenConnection> taken = ex.takeOver();
        check(taken.has_value(), "a fresh exchange can be taken over");
        const auto again = ex.takeOver();
        check(!again && again.error() == server::Error::connection_taken,
              "a connection is taken over once");
        const asio::const_buffer reply = asio::buffer(kTakenReply);
        (void)platform::sendNow(taken->socket, {&reply, 1});  // fits the socket's buffer
        return;                                               // the socket closes here
      }
    }
    requests.push_back(rec);
    const std::string& body = requests.back().body;
    server::Reply reply(static_cast<http::status>(rec.status), body);
    for (const server::Field& f : res.fields()) reply.set(f.name, f.value);
    const error_code ec = ex.reply(reply);
    check(!ec, "the reply is taken");
    check(ex.reply(server::Reply()) == server::Error::already_replied, "a second reply is refused");
    const auto taken = ex.takeOver();
    check(!taken && taken.error() == server::Error::already_replied,
          "a replied exchange cannot be taken over");
  }
};

// The client's sending side: `data` in pieces of `piece` bytes (all at once for 0), the server
// running between two of them, then the end of its input.
class Sender {
 public:
  Sender(Socket& s, std::string_view data, std::size_t piece) : s_(s), data_(data), piece_(piece) {}

  void next() {
    if (data_.empty()) return end();
    const std::size_t n = piece_ == 0 ? data_.size() : std::min(piece_, data_.size());
    const asio::const_buffer bytes = asio::buffer(data_.data(), n);
    const result<std::size_t> sent = platform::sendNow(s_, {&bytes, 1});
    if (!sent && sent.error() != asio::error::would_block) return end();  // the server closed
    const std::size_t taken = sent ? *sent : 0;
    data_.remove_prefix(taken);
    if (taken == n) {
      platform::post(s_.get_executor(), [this] { next(); });
      return;
    }
    struct Room final : platform::ReadyHandler {
      explicit Room(Sender& s) : sender(s) {}
      void ready(const error_code& ec) override { ec ? sender.end() : sender.next(); }
      Sender& sender;
    };
    platform::awaitWritable(s_, std::make_unique<Room>(*this));
  }

 private:
  void end() {
    error_code ignored;
    s_.shutdown(Socket::shutdown_send, ignored);
  }

  Socket& s_;
  std::string_view data_;
  std::size_t piece_;
};

// The client's receiving side: everything the server sends, until the end of the stream or a
// reset after the data.
class Receiver {
 public:
  Receiver(Socket& s, std::string& out) : s_(s), out_(out) {}

  void next(bool knownEmpty = false) {
    struct Input final : platform::ReadyHandler {
      explicit Input(Receiver& r) : receiver(r) {}
      void ready(const error_code& ec) override {
        if (!ec) receiver.take();
      }
      Receiver& receiver;
    };
    platform::awaitReadable(s_, knownEmpty, std::make_unique<Input>(*this));
  }

 private:
  void take() {
    for (;;) {
      const result<std::size_t> n = platform::receiveNow(s_, asio::buffer(buf_));
      if (!n && n.error() == asio::error::would_block) return next(true);
      if (!n || *n == 0) return;
      out_.append(buf_, *n);
    }
  }

  Socket& s_;
  std::string& out_;
  char buf_[16 * 1024];
};

bool bodyAllowed(unsigned status) { return status >= 200 && status != 204 && status != 304; }

struct Parsed {
  http::response<http::string_body> res;
  bool keepAlive;
};

// One response from the front of `out`, which it removes; nullopt when it is not whole.
std::optional<Parsed> parseOne(std::string_view& out, bool head) {
  http::response_parser<http::string_body> p;
  p.eager(true);
  p.body_limit(boost::none);
  p.skip(head);
  error_code ec;
  const std::size_t used = p.put(asio::buffer(out.data(), out.size()), ec);
  if (ec || !p.is_done()) return std::nullopt;
  out.remove_prefix(used);
  const bool keepAlive = p.keep_alive();
  return Parsed{p.release(), keepAlive};
}

void checkReply(const Recorded& req, const Parsed& got) {
  const auto& res = got.res;
  check(res.version() == (req.version == 10 ? 10u : 11u), "the reply has the request's version");
  check(res.result_int() == req.status, "the reply has the handler's status");
  check(res.find(http::field::date) != res.end(), "every reply has a Date");
  const bool head = req.method == "HEAD";
  if (bodyAllowed(req.status)) {
    check(res[http::field::content_length] == std::to_string(req.body.size()),
          "Content-Length gives the handler's body size");
    check(res.find(http::field::content_type) != res.end(), "a reply with a body has a type");
    check(res.body() == (head ? std::string() : req.body), "the body is the handler's");
  } else {
    check(res.body().empty() && res.find(http::field::content_length) == res.end(),
          "no body goes with a 204 or 304");
  }
  if (req.act == Act::closing) check(!got.keepAlive, "a closing reply closes");
}

void checkRefusal(const Parsed& got) {
  const unsigned status = got.res.result_int();
  check(status == 400 || status == 431, "the connection refuses with 400 or 431");
  check(!got.keepAlive, "a refusal closes the connection");
  check(
      got.res.body() == (status == 400 ? "400 Bad Request" : "431 Request Header Fields Too Large"),
      "a refusal says why");
}

void checkOutput(std::string_view input, std::string_view out,
                 const std::vector<Recorded>& requests) {
  if (input.empty()) check(out.empty(), "a client that sends nothing gets nothing");
  std::size_t next = 0;
  bool closed = false;
  while (!out.empty()) {
    check(!closed, "nothing follows a response that closes the connection");
    const bool head = next < requests.size() && requests[next].method == "HEAD";
    // A 100 Continue may come before the request is taken over: its body was still to come.
    if (next < requests.size() && requests[next].act == Act::take_over &&
        !out.starts_with("HTTP/1.1 100 ")) {
      check(out == kTakenReply, "a taken connection carries only what its new owner wrote");
      ++next;
      closed = true;
      break;
    }
    const std::optional<Parsed> got = parseOne(out, head);
    check(got.has_value(), "the output is a sequence of whole HTTP/1.x responses");
    if (got->res.result_int() == 100) {
      check(got->res.version() == 11 && got->res.body().empty(), "an interim 100 is bare HTTP/1.1");
      continue;
    }
    if (next == requests.size()) {
      checkRefusal(*got);
      closed = true;
      continue;
    }
    checkReply(requests[next], *got);
    ++next;
    if (!got->keepAlive) closed = true;
  }
  check(next == requests.size(), "every recorded request got its reply");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::signal(SIGPIPE, SIG_IGN);  // a write to a client that went away fails, it does not kill
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = data[0];
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  // What the connection refers to outlives the io_context, which ends it.
  std::vector<Recorded> requests;
  const server::Handler root = RecordingRoot{requests};
  std::string out;
  wstest::server::net::ReceiveBudget budget;

  int fds[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
  wstest::server::IoContext io;
  Socket server(io);
  server.assign(tcp::v4(), fds[0]);
  Socket client(io);
  client.assign(tcp::v4(), fds[1]);

  server::serveConnection(std::move(server), root, budget);
  Sender sender(client, input, piece);
  Receiver receiver(client, out);
  platform::post(io.get_executor(), [&] { sender.next(); });
  platform::post(io.get_executor(), [&] { receiver.next(); });
  // Both ends are in this loop and only they make events: when nothing is ready and the
  // exchange is not done, it can go on only by a timer (the lingering close's) or never.
  while (!io.stopped()) {
    check(io.poll() > 0 || io.stopped(),
          "the connection ends on the client's end of input, without waiting for a timer");
  }

  checkOutput(input, out, requests);
  return 0;
}
