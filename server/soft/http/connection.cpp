#include "server/soft/http/connection.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>

#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include "server/soft/http/mime_sniff.hpp"
#include "server/soft/net/lingering_close.hpp"

namespace wstest::server::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;

constexpr std::uint32_t kHeaderLimit = 1 << 20;
// Room for a full header plus one read; also bounds chunk-size lines and trailers, which
// the parser itself does not limit.
constexpr std::size_t kReadBufferLimit = kHeaderLimit + 128 * 1024;
constexpr std::size_t kBodyChunk = 64 * 1024;
// What a closing connection still reads from its client, at most, before it closes anyway.
constexpr net::LingerLimits kLinger{.maxBytes = 8 << 20, .quiet = 1s, .total = 10s};

// `t` as an HTTP date: "Sun, 06 Nov 1994 08:49:37 GMT" (IMF-fixdate, always UTC).
std::string httpDate(std::chrono::sys_seconds t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss time(t - day);
  char text[32];
  const int n = std::snprintf(
      text, sizeof text, "%s, %02u %s %04d %02ld:%02ld:%02ld GMT",
      kDays[std::chrono::weekday(day).c_encoding()], static_cast<unsigned>(date.day()),
      kMonths[static_cast<unsigned>(date.month()) - 1], static_cast<int>(date.year()),
      static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()),
      static_cast<long>(time.seconds().count()));
  return std::string(text, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// The "Date" value for now; made once a second per thread.
std::string_view httpDateNow() {
  thread_local std::chrono::sys_seconds second{};
  thread_local std::string text;
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  if (now != second || text.empty()) {
    text = httpDate(now);
    second = now;
  }
  return text;
}

// The reply as it goes on the wire: start line, fields in their order, the body unless the
// request was HEAD. Built in one buffer so that it leaves in one send.
void serialize(const Response& res, bool head, std::string& out) {
  out.clear();
  out += res.version() == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(res.result_int());
  out += ' ';
  out += res.reason();
  out += "\r\n";
  for (const auto& field : res) {
    out += field.name_string();
    out += ": ";
    out += field.value();
    out += "\r\n";
  }
  out += "\r\n";
  if (!head) out += res.body();
}

bool bodyAllowed(unsigned status) { return status >= 200 && status != 204 && status != 304; }

class Connection final : public Exchange {
 public:
  Connection(tcp::socket socket, const Handler& root)
      : socket_(std::move(socket)), buffer_(kReadBufferLimit), root_(root) {}

  const RequestHeader& request() const override { return request_; }

  asio::awaitable<error_code> reply(Response res) override {
    if (!socket_) co_return Error::connection_taken;
    if (replied_) co_return Error::already_replied;
    replied_ = true;
    // An HTTP/1.0 client gets an HTTP/1.0 reply; everything newer an HTTP/1.1 one.
    res.version(request_.version() == 10 ? 10 : 11);
    if (const auto c = res.find(field::connection); c != res.end()) {
      if (bhttp::token_list(c->value()).exists("close")) keepAlive_ = false;
    }
    res.keep_alive(keepAlive_);
    if (res.find(field::date) == res.end()) res.set(field::date, httpDateNow());
    const auto status = static_cast<unsigned>(res.result_int());
    if (bodyAllowed(status)) {
      if (res.find(field::content_type) == res.end()) {
        res.set(field::content_type, sniffContentType(res.body()));
      }
      res.content_length(res.body().size());
    } else {
      res.body().clear();
    }
    serialize(res, request_.method() == verb::head, out_);
    auto [ec, n] = co_await asio::async_write(*socket_, asio::buffer(out_), kNoThrow);
    if (out_.capacity() > 64 * 1024) std::string().swap(out_);  // a rare large reply
    if (ec) broken_ = true;
    co_return ec;
  }

  result<TakenConnection> takeOver() override {
    if (!socket_) return Error::connection_taken;
    if (replied_) return Error::already_replied;
    std::string pending = beast::buffers_to_string(buffer_.data());
    TakenConnection taken{std::move(*socket_), std::move(pending)};
    socket_.reset();
    // The connection may live on for long (an idle WebSocket): keep nothing of HTTP's.
    buffer_ = beast::flat_buffer();
    chunk_.reset();
    std::string().swap(out_);
    request_ = RequestHeader();
    return taken;
  }

  asio::awaitable<void> serve() {
    for (;;) {
      const Step step = co_await readRequest();
      if (step == Step::stop) co_return;
      if (step == Step::reject) break;
      co_await root_(*this);
      if (!socket_) co_return;  // taken over: no longer ours
      if (!replied_) co_await reply(Response{});
      if (broken_) co_return;
      if (!keepAlive_) break;
    }
    net::lingeringClose(std::move(*socket_), kLinger);
  }

 private:
  enum class Step { handle, reject, stop };

  // Reads one request header and discards its body. On a malformed or oversized request
  // the error reply has been sent when it returns `reject`.
  asio::awaitable<Step> readRequest() {
    bhttp::request_parser<bhttp::buffer_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);
    auto [ec, n] = co_await bhttp::async_read_header(*socket_, buffer_, parser, kNoThrow);
    (void)n;
    if (ec) co_return co_await readFailed(ec);

    auto& msg = parser.get();
    const auto expect = msg.find(field::expect);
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
        msg.body().data = chunk_.get();
        msg.body().size = kBodyChunk;
        std::tie(ec, n) = co_await bhttp::async_read(*socket_, buffer_, parser, kNoThrow);
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec) co_return co_await readFailed(ec);
      }
    }
    keepAlive_ = parser.keep_alive();
    request_ = RequestHeader(std::move(static_cast<RequestHeader&>(msg)));
    replied_ = false;
    co_return Step::handle;
  }

  asio::awaitable<Step> readFailed(const error_code& ec) {
    const bool malformed = ec.category() == error_code(bhttp::error::end_of_stream).category() &&
                           ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
    if (!malformed) co_return Step::stop;  // the client went away, or the network failed
    if (ec == bhttp::error::header_limit) {
      co_await sendError(431, "Request Header Fields Too Large");
    } else {
      co_await sendError(400, "Bad Request");
    }
    co_return Step::reject;
  }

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

  std::optional<tcp::socket> socket_;
  beast::flat_buffer buffer_;
  const Handler& root_;
  std::unique_ptr<char[]> chunk_;  // body sink, made on the first request with a body
  std::string out_;                // the reply on its way out
  RequestHeader request_;
  bool replied_ = false;
  bool keepAlive_ = false;
  bool broken_ = false;
};

}  // namespace

asio::awaitable<void> serveConnection(tcp::socket socket, const Handler& root) {
  Connection conn(std::move(socket), root);
  co_await conn.serve();
}

}  // namespace wstest::server::http
