/*
 * Serves HTTP/1.x over TCP, with every coroutine running on one io_context that a set of threads
 * shares. ListenAndServe turns the address text into endpoints, opens the acceptor and blocks,
 * while acceptLoop passes each accepted socket to a Connection of its own. That object loops over
 * reading a header, throwing the body away, routing and replying. Handlers reach it through
 * Exchange, and what they did comes back to the loop as state: whether the socket is still held,
 * whether a reply went out, and whether the connection may continue. The end of the accept loop
 * stops the io_context, and its text becomes the return value.
 */
#include "server/soft/http_server.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "server/soft/error_text.hpp"
#include "server/soft/lingering_close.hpp"
#include "server/soft/mime_sniff.hpp"
#include "server/soft/router.hpp"

namespace wstest::server {
namespace {

namespace beast = boost::beast;
using namespace std::chrono_literals;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Passing this limit ends the request with a 431 reply; see readFailed.
constexpr std::uint32_t kHeaderLimit = 1 << 20;
// Room for a full header plus one read; also bounds chunk-size lines and trailers, which
// the parser itself does not limit.
constexpr std::size_t kReadBufferLimit = kHeaderLimit + 128 * 1024;
// Bodies are discarded in pieces of this size, so a connection's memory does not grow with the
// body.
constexpr std::size_t kBodyChunk = 64 * 1024;
// What a closing connection still reads from its client, at most, before it closes anyway.
constexpr LingerLimits kLinger{.maxBytes = 8 << 20, .quiet = 1s, .total = 10s};

// Uses gmtime_r because several threads may format a date at once, and gmtime would share one
// static result. The text takes 29 characters in the C locale, well within the buffer.
std::string httpDate() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  std::array<char, 64> buf{};
  const std::size_t n = std::strftime(buf.data(), buf.size(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf.data(), n);
}

// A single pass, so the ampersands it inserts are not escaped again. Both quote marks are covered,
// which lets the result stand inside the quoted href that dispatch builds.
std::string htmlEscape(std::string_view in) {
  std::string out;
  for (const char c : in) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Statuses 1xx, 204 and 304 end at the header, so reply gives them neither a body nor a computed
// length.
bool bodyAllowed(unsigned status) { return status >= 200 && status != 204 && status != 304; }

// The path and query of a request target: origin form as it is, absolute form reduced to
// its path. Empty for "*" and authority form, which name no resource here.
std::string_view originForm(std::string_view target) {
  if (!target.empty() && target.front() == '/') return target;
  const std::size_t scheme = target.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return {};
  const std::string_view rest = target.substr(scheme + 3);
  const std::size_t path = rest.find_first_of("/?");
  if (path == std::string_view::npos) return "/";
  if (rest[path] == '?') return {};  // "http://host?q": no path to route
  return rest.substr(path);
}

// Connection puts no timer on its reads, so these probes are what ends the wait for a peer that
// has vanished. Results are ignored because the connection works without the options too.
void setKeepAlive(tcp::socket& socket) {
  const int fd = socket.native_handle();
  const int on = 1;
  const int period = 180;  // seconds
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
}

// Lives in the frame of serveConnection. One coroutine uses it, one step at a time, so it needs no
// lock even though different threads may resume it; a handler must not use it from a second
// coroutine in parallel.
class Connection final : public Exchange {
 public:
  // The number given to buffer_ is its maximum size, not an allocation made up front.
  Connection(tcp::socket socket, const Router& router)
      : socket_(std::move(socket)), buffer_(kReadBufferLimit), router_(router) {}

  const RequestHeader& request() const override { return request_; }

  // Takes the response by value so that it stays alive in this coroutine's frame while the write
  // is pending.
  asio::awaitable<error_code> reply(Response res) override {
    if (!socket_) co_return asio::error::not_connected;
    if (replied_) co_return asio::error::already_started;
    // Set before the write and left set if that fails: a second reply would land behind a partly
    // sent one.
    replied_ = true;
    // An HTTP/1.0 client gets an HTTP/1.0 reply; everything newer an HTTP/1.1 one.
    res.version(request_.version() == 10 ? 10 : 11);
    // Must run before keep_alive below, which rewrites the Connection field. A handler can only
    // turn keep-alive off here; it cannot turn it on against the client's wish.
    if (const auto c = res.find(http::field::connection); c != res.end()) {
      if (http::token_list(c->value()).exists("close")) keepAlive_ = false;
    }
    // Which token this writes depends on the version, so the version has to be set first.
    res.keep_alive(keepAlive_);
    if (res.find(http::field::date) == res.end()) res.set(http::field::date, httpDate());
    const auto status = static_cast<unsigned>(res.result_int());
    if (bodyAllowed(status)) {
      if (res.find(http::field::content_type) == res.end()) {
        res.set(http::field::content_type, sniffContentType(res.body()));
      }
      // Replaces any length the handler set: on a kept connection the client finds the start of
      // the next reply by it.
      res.content_length(res.body().size());
    } else {
      // Bytes after such a header would be taken for the start of the next reply.
      res.body().clear();
    }
    error_code ec;
    // The body was still used above for the type and length, so HEAD reports what it would have
    // carried.
    if (request_.method() == http::verb::head) {
      http::response_serializer<http::string_body> sr(res);
      std::tie(ec, std::ignore) = co_await http::async_write_header(*socket_, sr, kNoThrow);
    } else {
      std::tie(ec, std::ignore) = co_await http::async_write(*socket_, res, kNoThrow);
    }
    if (ec) broken_ = true;
    co_return ec;
  }

  // Does not suspend: the socket and the unread bytes leave together, and serve returns once the
  // handler is done.
  std::optional<TakenConnection> takeOver(std::string& why) override {
    if (!socket_) {
      why = "http: connection has been hijacked";
      return std::nullopt;
    }
    if (replied_) {
      why = "http: reply already sent";
      return std::nullopt;
    }
    // A client may send data right behind its request; those bytes are already out of the socket
    // and would be lost if they stayed in buffer_.
    std::string pending = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    TakenConnection taken{std::move(*socket_), std::move(pending)};
    // Moving from the optional's socket leaves the optional engaged, so only this reset makes
    // reply, takeOver and serve see the connection as gone.
    socket_.reset();
    return taken;
  }

  // The test of socket_ comes first after dispatch because the steps below it use the socket.
  // After a failed write the connection is simply dropped, as a reply that did not get out needs
  // no lingering.
  asio::awaitable<void> serve() {
    for (;;) {
      const Step step = co_await readRequest();
      if (step == Step::stop) co_return;
      if (step == Step::reject) break;
      co_await dispatch();
      if (!socket_) co_return;  // taken over: no longer ours
      if (!replied_) co_await reply(Response{});
      if (broken_) co_return;
      if (!keepAlive_) break;
    }
    lingeringClose(std::move(*socket_), kLinger);
  }

 private:
  // With handle, request_ is ready for dispatch; with stop, nothing more can usefully be sent and
  // the socket is dropped.
  enum class Step { handle, reject, stop };

  // Reads one request header and discards its body. On a malformed or oversized request
  // the error reply has been sent when it returns `reject`.
  asio::awaitable<Step> readRequest() {
    // A parser handles one message, so each request gets a new one, while buffer_ persists and
    // carries over bytes of a pipelined next request.
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(kHeaderLimit);
    // Lifts Beast's default limit, since the body is discarded and not stored.
    parser.body_limit(boost::none);
    auto [ec, n] = co_await http::async_read_header(*socket_, buffer_, parser, kNoThrow);
    (void)n;
    if (ec) co_return co_await readFailed(ec);

    auto& msg = parser.get();
    const auto expect = msg.find(http::field::expect);
    // Such a client holds its body back until told to go on; without the interim reply both sides
    // would wait. HTTP/1.0 has no interim replies, so it is left out.
    if (!parser.is_done() && msg.version() >= 11 && expect != msg.end() &&
        beast::iequals(expect->value(), "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [wec, wn] = co_await asio::async_write(*socket_, asio::buffer(kContinue), kNoThrow);
      (void)wn;
      if (wec) co_return Step::stop;
    }
    if (!parser.is_done()) {
      if (!chunk_) chunk_ = std::make_unique<char[]>(kBodyChunk);
      while (!parser.is_done()) {
        // The parser advances both fields as it fills the chunk, so each pass must set them anew.
        // A 150000-byte body takes three passes: 65536, 65536 and 18928 bytes.
        msg.body().data = chunk_.get();
        msg.body().size = kBodyChunk;
        std::tie(ec, n) = co_await http::async_read(*socket_, buffer_, parser, kNoThrow);
        // Means only that the chunk is full, which is the normal way to end a pass.
        if (ec == http::error::need_buffer) ec = {};
        if (ec) co_return co_await readFailed(ec);
      }
    }
    keepAlive_ = parser.keep_alive();
    // The parser dies on return, so the header is moved out. Views into the previous request's
    // header end here.
    request_ = RequestHeader(std::move(static_cast<RequestHeader&>(msg)));
    replied_ = false;
    co_return Step::handle;
  }

  asio::awaitable<Step> readFailed(const error_code& ec) {
    // Compares against the category of Beast's HTTP errors. Two of its codes still mean that the
    // client left: end_of_stream between requests and partial_message within one.
    const bool malformed = ec.category() == error_code(http::error::end_of_stream).category() &&
                           ec != http::error::end_of_stream && ec != http::error::partial_message;
    if (!malformed) co_return Step::stop;  // the client went away, or the network failed
    if (ec == http::error::header_limit) {
      co_await sendError(431, "Request Header Fields Too Large");
    } else {
      co_await sendError(400, "Bad Request");
    }
    co_return Step::reject;
  }

  // Writes the bytes itself instead of calling reply, because request_ does not describe the
  // request that failed. For 400 the text is "400 Bad Request", so the length is 15. A write error
  // is ignored since the connection ends either way.
  asio::awaitable<void> sendError(unsigned status, std::string_view reason) {
    std::string text = std::to_string(status);
    text += ' ';
    text += reason;
    std::string head = "HTTP/1.1 " + text +
                       "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                       std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n";
    head += text;
    co_await asio::async_write(*socket_, asio::buffer(head), kNoThrow);
  }

  // Tries the outcomes in order: a handler, a redirect, 404, and 400 for whatever remains. The
  // target view points into request_, which stays unchanged until the next readRequest.
  asio::awaitable<void> dispatch() {
    const std::string_view target = originForm(request_.target());
    const Router::Route route =
        target.empty() ? Router::Route{nullptr, {}, 400} : router_.route(target);
    if (route.handler != nullptr) {
      co_await route.handler(*this);
      co_return;
    }
    if (!route.redirect.empty()) {
      // The version 11 given here and below is provisional; reply sets the one that suits the
      // client.
      Response res{http::status::moved_permanently, 11};
      res.set(http::field::location, route.redirect);
      const auto method = request_.method();
      if (method == http::verb::get || method == http::verb::head) {
        res.set(http::field::content_type, "text/html; charset=utf-8");
      }
      if (method == http::verb::get) {
        res.body() = "<a href=\"" + htmlEscape(route.redirect) + "\">Moved Permanently</a>.\n\n";
      }
      co_await reply(std::move(res));
      co_return;
    }
    if (route.status == 404) {
      Response res{http::status::not_found, 11};
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.set("X-Content-Type-Options", "nosniff");
      res.body() = "404 page not found\n";
      co_await reply(std::move(res));
      co_return;
    }
    Response res{http::status::bad_request, 11};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    // reply sees this token and clears keepAlive_, so serve leaves its loop and lingers.
    res.set(http::field::connection, "close");
    res.body() = "400 Bad Request";
    co_await reply(std::move(res));
  }

  // Empty once the connection has been taken over.
  std::optional<tcp::socket> socket_;
  // Input read but not yet parsed; it outlives single requests.
  beast::flat_buffer buffer_;
  const Router& router_;
  std::unique_ptr<char[]> chunk_;  // body sink, made on the first request with a body
  RequestHeader request_;
  bool replied_ = false;
  bool keepAlive_ = false;
  // Set by a failed reply and never cleared, as the stream can't be continued.
  bool broken_ = false;
};

asio::awaitable<void> serveConnection(tcp::socket socket, const Router& router) {
  Connection conn(std::move(socket), router);
  co_await conn.serve();
}

// Accept failures that say nothing about the listening socket itself.
bool transient(const error_code& ec) {
  // The numbers below have this meaning only in the system category.
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case EPROTO:
    case EPERM: case EINTR: case EAGAIN: case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN:
    case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH: case ETIMEDOUT:
    case ECONNRESET:
      return true;
    default:
      return false;
  }
}

// Gives ":8080" for every interface and "[::1]:8080" for an IPv6 address, whose own colons need
// the brackets.
std::string endpointText(const tcp::endpoint& ep, bool anyHost) {
  const std::string port = std::to_string(ep.port());
  if (anyHost) return ":" + port;
  if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + port;
  return ep.address().to_string() + ":" + port;
}

// Returns only on a lasting failure. Passing ones are waited out for 5, 10, 20 and so on to 640
// ms, then 1 s each time, so that running out of descriptors does not become a busy loop. The
// acceptor, router and io_context must outlive it.
asio::awaitable<std::string> acceptLoop(tcp::acceptor& acceptor, std::string where,
                                        const Router& router, asio::io_context& ioc) {
  auto backoff = 5ms;
  for (;;) {
    tcp::socket socket(ioc);
    auto [ec] = co_await acceptor.async_accept(socket, kNoThrow);
    if (ec) {
      if (!transient(ec)) co_return "accept tcp " + where + ": " + errnoText(ec);
      asio::steady_timer timer(ioc, backoff);
      co_await timer.async_wait(kNoThrow);
      backoff = std::min<std::chrono::milliseconds>(backoff * 2, 1s);
      continue;
    }
    backoff = 5ms;
    setKeepAlive(socket);
    // Detached, so accepting goes on at once, and an exception that leaves a connection's
    // coroutine is dropped instead of reaching run().
    asio::co_spawn(ioc, serveConnection(std::move(socket), router), asio::detached);
  }
}

struct ListenAddress {
  std::string host;
  std::string port;
};

// Splits "host:port" as Go's net.SplitHostPort does; the error in Go's words.
std::optional<std::string> splitHostPort(std::string_view addr, ListenAddress& out) {
  const auto fail = [&](std::string_view why) {
    return "address " + std::string(addr) + ": " + std::string(why);
  };
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  if (!addr.empty() && addr.front() == '[') {
    const std::size_t close = addr.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    // The last colon must directly follow the bracket. "[::1]:80" has them at 4 and 5; in "[::1]"
    // the last colon is inside and the bracket ends the text, so the port is missing.
    if (close + 1 != colon) {
      return fail(close + 1 == addr.size() ? "missing port in address"
                                            : "too many colons in address");
    }
    out.host = std::string(addr.substr(1, close - 1));
  } else {
    out.host = std::string(addr.substr(0, colon));
    if (out.host.find(':') != std::string::npos) return fail("too many colons in address");
  }
  out.port = std::string(addr.substr(colon + 1));
  return std::nullopt;
}

// True for empty text as well, so "host:" is not looked up as a service name and ends as an
// invalid port.
bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// At most five digits reach stoul, so it can't throw; 99999 then fails the range check. Port 0
// passes and lets the system choose.
std::optional<std::uint16_t> parsePort(std::string_view port) {
  if (port.empty() || port.size() > 5 || !allDigits(port)) return std::nullopt;
  const unsigned long v = std::stoul(std::string(port));
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

}  // namespace

std::string ListenAndServe(std::string_view addrText, const Router& router) {
  const std::string addrStr = addrText.empty() ? std::string(":80") : std::string(addrText);
  ListenAddress la;
  if (auto err = splitHostPort(addrStr, la)) return "listen tcp: " + *err;

  asio::io_context ioc;
  std::optional<std::uint16_t> port = parsePort(la.port);
  // A number out of range, such as 70000, skips the lookup and is reported as invalid.
  if (!port && !allDigits(la.port)) {
    // A service name such as "http".
    tcp::resolver resolver(ioc);
    error_code ec;
    auto results = resolver.resolve("", la.port, tcp::resolver::passive, ec);
    if (!ec && !results.empty()) port = results.begin()->endpoint().port();
  }
  if (!port) return "listen tcp: address " + addrStr + ": invalid port";

  const bool anyHost = la.host.empty();
  std::vector<tcp::endpoint> candidates;
  if (anyHost) {
    // IPv6 comes first because one such socket can serve both families; IPv4 is the fallback.
    candidates = {tcp::endpoint(tcp::v6(), *port), tcp::endpoint(tcp::v4(), *port)};
  } else {
    error_code ec;
    const auto literal = asio::ip::make_address(la.host, ec);
    if (!ec) {
      candidates = {tcp::endpoint(literal, *port)};
    } else {
      tcp::resolver resolver(ioc);
      auto results = resolver.resolve(la.host, "", ec);
      if (ec || results.empty()) {
        const bool noHost = ec == asio::error::host_not_found ||
                            ec == asio::error::host_not_found_try_again ||
                            ec == asio::error::no_data || results.empty();
        return "listen tcp: lookup " + la.host + ": " + (noHost ? "no such host" : ec.message());
      }
      // Like Go, prefer the first IPv4 address of a name.
      tcp::endpoint chosen = results.begin()->endpoint();
      for (const auto& r : results) {
        if (r.endpoint().address().is_v4()) {
          chosen = r.endpoint();
          break;
        }
      }
      // The name was resolved without a service, so the port is filled in here.
      chosen.port(*port);
      candidates = {chosen};
    }
  }

  tcp::acceptor acceptor(ioc);
  std::string failure;
  for (const tcp::endpoint& ep : candidates) {
    const std::string where = endpointText(ep, anyHost);
    error_code ec;
    // A failed IPv6 bind leaves the acceptor open, and opening it again would fail.
    if (acceptor.is_open()) acceptor.close(ec);
    acceptor.open(ep.protocol(), ec);
    if (ec) {
      // No IPv6 on this machine: all interfaces then means all IPv4 ones.
      failure = "listen tcp " + where + ": socket: " + errnoText(ec);
      continue;
    }
    // Lets the IPv6 socket take IPv4 clients too; it has to be set before bind.
    if (ep.address().is_v6() && anyHost) acceptor.set_option(asio::ip::v6_only(false), ec);
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor.bind(ep, ec);
    if (ec) {
      failure = "listen tcp " + where + ": bind: " + errnoText(ec);
      // Only an unavailable IPv6 address leads on to IPv4. Others, such as a port in use, are
      // final, since falling back would quietly serve one family alone.
      if (anyHost && ep.address().is_v6() && ec == boost::system::errc::address_not_available) continue;
      return failure;
    }
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return "listen tcp " + where + ": listen: " + errnoText(ec);
    // Drops the text of an IPv6 attempt that failed before this one succeeded.
    failure.clear();
    break;
  }
  if (!failure.empty()) return failure;

  // Read back from the socket, so a requested port 0 shows as the port actually chosen.
  std::string where = endpointText(acceptor.local_endpoint(), anyHost);
  std::string result;
  // The handler refers to locals of this function, which stay valid because it does not return
  // before every thread has left run(). Stopping the io_context also abandons the connections
  // still open.
  asio::co_spawn(ioc, acceptLoop(acceptor, where, router, ioc),
                 [&](std::exception_ptr e, std::string text) {
                   result = e ? std::string("accept tcp " + where + ": internal error")
                              : std::move(text);
                   ioc.stop();
                 });

  // Per core, two at least: one blocked in a logging call leaves another serving; more just switch.
  const unsigned count = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::thread> threads;
  // Starts at 1 because the calling thread runs the io_context as well: a count of 8 makes 7 new
  // threads. If the core count is unknown it is 0, and the minimum of two applies.
  for (unsigned i = 1; i < count; ++i) threads.emplace_back([&ioc] { ioc.run(); });
  ioc.run();
  // After the joins no thread can still be writing result.
  for (std::thread& t : threads) t.join();
  return result;
}

}  // namespace wstest::server
