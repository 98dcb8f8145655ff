#include "server/soft/http/connection.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include "server/soft/http/mime_sniff.hpp"
#include "server/soft/http/request_reader.hpp"
#include "server/soft/net/lingering_close.hpp"
#include "server/soft/net/receive.hpp"
#include "server/soft/net/send_backlog.hpp"

namespace wstest::server::http {
namespace {

using namespace std::chrono_literals;

// What a closing connection still reads from its client, at most, before it closes anyway.
constexpr net::LingerLimits kLinger{.maxBytes = 8 << 20, .quiet = 1s, .total = 10s};

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// The most bytes of a body's framing (a chunk's size line, the trailer) kept while they arrive.
constexpr std::size_t kPendingLimit = 64 * 1024;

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

// The sniffed type of `body`. A test service answers with the same few bodies over and over
// (the user id, request after request), and the sniff costs as much as the rest of the reply's
// head: the type of the last short body is kept per thread with the body it was judged from.
std::string_view contentTypeOf(std::string_view body) {
  constexpr std::size_t kRemembered = 256;
  if (body.size() > kRemembered) return sniffContentType(body);
  thread_local std::string judged;
  thread_local std::string_view type;  // a literal of the sniff's; empty until the first
  if (type.empty() || body != judged) {
    judged.assign(body);
    type = sniffContentType(body);
  }
  return type;
}

bool bodyAllowed(unsigned status) { return status >= 200 && status != 204 && status != 304; }

// A number's decimal digits.
class Decimal {
 public:
  explicit Decimal(std::size_t n) : end_(std::to_chars(digits_.begin(), digits_.end(), n).ptr) {}
  operator std::string_view() const { return {digits_.data(), end_}; }

 private:
  std::array<char, 20> digits_;
  char* end_;
};

// Writes a reply's text into room made for it at once, and gives back what it did not use: a
// head is two dozen short pieces, and growing the output piece by piece cost as much as the
// rest of the reply together. The room is checked once per line, not per piece.
class ReplyText {
 public:
  ReplyText(std::string& out, const Reply& reply, std::size_t bodySize) : out_(out) {
    std::size_t most = kOwnLines + bodySize;
    for (const Field& f : reply.fields()) most += f.name.size() + f.value.size() + 4;
    const std::size_t start = out.size();
    out.resize(start + most);
    at_ = out.data() + start;
    end_ = at_ + most;
  }
  ~ReplyText() { out_.resize(used()); }
  ReplyText(const ReplyText&) = delete;
  ReplyText& operator=(const ReplyText&) = delete;

  void statusLine(std::string_view version, std::string_view code, std::string_view reason) {
    room(version.size() + code.size() + reason.size() + 3);
    put(version);
    put(code);
    put(" ");
    put(reason);
    put("\r\n");
  }
  [[gnu::always_inline]] void line(std::string_view name, std::string_view value) {
    room(name.size() + value.size() + 4);
    put(name);
    put(": ");
    put(value);
    put("\r\n");
  }
  void endHead(std::string_view body) {
    room(body.size() + 2);
    put("\r\n");
    put(body);
  }

 private:
  // The status line, the connection's own lines ("Connection", "Date", "Content-Type",
  // "Content-Length") and the blank line are each well under 64 bytes.
  static constexpr std::size_t kOwnLines = 6 * 64;

  std::size_t used() const { return static_cast<std::size_t>(at_ - out_.data()); }
  [[gnu::always_inline]] void room(std::size_t size) {
    if (size > static_cast<std::size_t>(end_ - at_)) makeRoom(size);
  }
  [[gnu::noinline]] void makeRoom(std::size_t size) {  // only when a line outgrows the above
    const std::size_t at = used();
    out_.resize(out_.size() + size + kOwnLines);
    at_ = out_.data() + at;
    end_ = out_.data() + out_.size();
  }
  [[gnu::always_inline]] void put(std::string_view piece) {
    if (piece.empty()) return;  // an empty view may have no data at all
    std::memcpy(at_, piece.data(), piece.size());
    at_ += piece.size();
  }

  std::string& out_;
  char* at_;
  char* end_;
};

// Where a thread's connections build their replies and see their requests. A connection works
// through what it received to the end before another runs on the thread, so one set per thread
// serves them all, and a connection holds bytes of its own only while a request is still
// arriving or a reply is still leaving.
struct ThreadBuffers {
  std::string out;
  Request request;
};

ThreadBuffers& threadBuffers() {
  thread_local ThreadBuffers buffers;
  return buffers;
}

// One client's connection, from accept to close. Each step works through the bytes in hand
// and leaves the connection in a phase (Phase, below); then proceed() goes on as the phase
// says: it waits for the client, writes what the socket has not taken yet, lingers, or lets
// the connection go.
class Connection final : public Exchange {
 public:
  using Owner = std::unique_ptr<Connection>;

  Connection(Socket socket, const Handler& root, net::ReceiveBudget& budget)
      : socket_(std::move(socket)), root_(root), reader_(kHeaderLimit), share_(budget) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Accepted: the first request's head is awaited.
  static void start(Owner self) { awaitBytes(std::move(self)); }

 private:
  // Where the connection stands, and where it goes from there:
  enum class Phase {
    reading_head,  // the next request's head arrives    → reading_body, handling, lingering
    reading_body,  // its body arrives, and is discarded → handling, lingering
    handling,      // the root handler runs for it       → replied, handed_over
    replied,       // the reply goes out now             → reading_head, sending, lingering
    sending,       // the reply's rest is written        → reading_head
    lingering,     // the last reply leaves, then the client's input is discarded until it closes
    closed,        // the client went away, or no budget is left for a body's head: ends at once
    handed_over,   // a handler has taken the connection over
  };
  // A refused request (malformed, or a head too large) is answered by the connection itself,
  // which then lingers.

  // Phases reading_head and reading_body: waits for what the client sends next.
  static void awaitBytes(Owner self) {
    Connection& c = *self;
    net::receive(c.socket_, [self = std::move(self)](result<std::string_view> bytes) mutable {
      onBytes(std::move(self), bytes);
    });
  }

  static void onBytes(Owner self, result<std::string_view> bytes) {
    if (!bytes || bytes->empty()) return;  // the client went away (mid-request too): close
    Connection& c = *self;
    if (c.in_.empty()) {
      c.readRequests(*bytes, false);
    } else {
      c.in_.append(*bytes);
      c.readRequests(c.in_, true);
    }
    proceed(std::move(self));
  }

  // Reads on in `bytes`, which begin with the first byte of the request being read: in_ itself
  // when `held`, else bytes just received. Serves each whole request in them, one after the
  // other, until they run out, a reply must leave before the next request is read, or the
  // connection ends.
  void readRequests(std::string_view bytes, bool held) {
    while (!bytes.empty()) {
      // In reading_body the head was read before: the reader goes on after it.
      const std::size_t before = phase_ == Phase::reading_body ? reader_.headSize() : 0;
      std::size_t used = 0;
      const RequestReader::Outcome outcome = reader_.feed(bytes.substr(before), used);
      const std::size_t taken = before + used;  // of `bytes`: the request as far as it is read
      switch (outcome) {
        case RequestReader::Outcome::malformed:
          return refuse(400, "Bad Request");
        case RequestReader::Outcome::too_large:
          return refuse(431, "Request Header Fields Too Large");
        case RequestReader::Outcome::more:
          if (!reader_.headDone()) return awaitHead(bytes, held);
          return awaitBody(bytes, taken, before == 0);
        case RequestReader::Outcome::done:
          break;
      }
      serve(bytes.data(), bytes.substr(taken));
      bytes.remove_prefix(taken);
      if (phase_ == Phase::sending) {
        // The requests after it wait for the reply to leave. They are here already: kept
        // whatever the budget says.
        hold(bytes, held);
        return;
      }
      if (phase_ != Phase::reading_head) return;  // the connection ends: in_ goes with it
    }
    hold({}, held);
  }

  // reading_head stays: the head so far waits for the rest of it.
  void awaitHead(std::string_view head, bool held) {
    if (!hold(head, held)) refuse(431, "Request Header Fields Too Large");
  }

  // reading_head or reading_body → reading_body: the body is still to come. in_ keeps the
  // head, for the handler, and the `bytes` after the first `taken` that the reader has not
  // taken yet; the body itself is discarded as it arrives. A head that has just arrived may
  // ask for a 100 Continue before its body.
  void awaitBody(std::string_view bytes, std::size_t taken, bool headJustArrived) {
    // What the reader leaves untaken is part of a chunk's size line or trailer, which no client
    // makes long: one growing without end is refused.
    if (bytes.size() - taken > kPendingLimit) return refuse(400, "Bad Request");
    phase_ = Phase::reading_body;
    reader_.keepFields();
    const std::size_t head = reader_.headSize();
    std::string kept;
    kept.reserve(head + bytes.size() - taken);
    kept.append(bytes.substr(0, head));
    kept.append(bytes.substr(taken));
    if (!hold(kept, false)) return close();
    if (headJustArrived && reader_.expectsContinue(in_.data()) &&
        backlog_.sendNow(socket_, kContinue)) {
      close();
    }
  }

  // handling → replied, or handed_over: the root handler's turn for the request whose head
  // begins at `head`, and after whose end `after` came. A handler that gives no reply gets
  // an empty 200; the reply goes out at once.
  void serve(const char* head, std::string_view after) {
    Request& request = threadBuffers().request;
    reader_.request(head, request);
    keepAlive_ = reader_.keepAlive();
    reader_.reset();
    request_ = &request;
    after_ = after;
    phase_ = Phase::handling;
    root_(*this);
    if (phase_ == Phase::handed_over) return;
    if (phase_ == Phase::handling) reply(Reply());
    request_ = nullptr;
    sendReply();
  }

  // The handler's view: phase handling.
  const Request& request() const override { return *request_; }

  error_code reply(const Reply& r) override {
    if (phase_ == Phase::handed_over) return Error::connection_taken;
    if (phase_ != Phase::handling) return Error::already_replied;
    phase_ = Phase::replied;
    serialize(r, threadBuffers().out);
    return {};
  }

  result<TakenConnection> takeOver() override {
    if (phase_ == Phase::handed_over) return Error::connection_taken;
    if (phase_ != Phase::handling) return Error::already_replied;
    phase_ = Phase::handed_over;
    TakenConnection taken{std::move(socket_), std::string(after_)};
    request_ = nullptr;
    return taken;
  }

  // replied → reading_head, sending, lingering or closed: the reply in the thread's output
  // goes out now, as far as the socket takes it; the rest is written before the connection
  // reads on or lingers.
  void sendReply() {
    std::string& out = threadBuffers().out;
    const error_code failed = backlog_.sendNow(socket_, std::string_view(out));
    out.clear();
    if (failed) return close();
    if (!keepAlive_) {
      phase_ = Phase::lingering;
    } else {
      phase_ = backlog_.empty() ? Phase::reading_head : Phase::sending;
    }
  }

  // Goes on from the phase that the bytes in hand left the connection in. What it still owes
  // the client goes out first.
  static void proceed(Owner self) {
    Connection& c = *self;
    if (!c.backlog_.empty()) {
      c.backlog_.drain(c.socket_, [self = std::move(self)](const error_code& ec) mutable {
        if (ec) return;  // the client went away
        self->replyGone();
        proceed(std::move(self));
      });
      return;
    }
    switch (c.phase_) {
      case Phase::reading_head:
      case Phase::reading_body: return awaitBytes(std::move(self));
      case Phase::lingering: return net::lingeringClose(std::move(c.socket_), kLinger);
      case Phase::handling:
      case Phase::replied:  // only while a handler runs
      case Phase::sending:  // only while the backlog is written
      case Phase::closed:
      case Phase::handed_over: return;  // the connection ends here, its socket with it
    }
  }

  // sending → reading_head: the reply has gone; the requests that came after it are read.
  void replyGone() {
    if (phase_ != Phase::sending) return;
    phase_ = Phase::reading_head;
    readRequests(in_, true);
  }

  // → lingering: the connection's own reply to a request it refuses before any handler sees
  // it; it closes after that.
  void refuse(unsigned status, std::string_view reason) {
    std::string& out = threadBuffers().out;
    const std::string text = std::to_string(status) + " " + std::string(reason);
    out += "HTTP/1.1 ";
    out += text;
    out += "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: ";
    out += std::to_string(text.size());
    out += "\r\nConnection: close\r\n\r\n";
    out += text;
    keepAlive_ = false;
    sendReply();
  }

  void close() { phase_ = Phase::closed; }

  // in_ becomes `bytes`, the start of the request being read (a part of in_ itself when
  // `held`), and its size is taken from the budget. False when the budget is spent: in_ holds
  // them all the same.
  bool hold(std::string_view bytes, bool held) {
    if (bytes.empty()) {
      std::string().swap(in_);  // an idle connection holds no buffer
    } else if (held) {
      in_.erase(0, static_cast<std::size_t>(bytes.data() - in_.data()));
    } else {
      in_.assign(bytes);
    }
    return share_.resize(in_.size());
  }

  // The reply as it goes on the wire: start line, the handler's fields in their order, then
  // those the server adds, and the body unless the request was HEAD.
  void serialize(const Reply& r, std::string& out) {
    const auto status = static_cast<unsigned>(r.result());
    const bool http10 = request_->version() == 10;
    const bool withBody = bodyAllowed(status);
    const std::string_view body = withBody ? r.body() : std::string_view();
    ReplyText text(out, r, body.size());
    const auto reason = boost::beast::http::obsolete_reason(r.result());
    text.statusLine(http10 ? "HTTP/1.0 " : "HTTP/1.1 ", Decimal(status),
                    {reason.data(), reason.size()});
    bool hasDate = false;
    bool hasType = false;
    for (const Field& f : r.fields()) {
      if (boost::beast::iequals(f.name, "Connection")) {
        if (boost::beast::http::token_list(f.value).exists("close")) keepAlive_ = false;
        continue;  // the connection's own say, below
      }
      hasDate = hasDate || boost::beast::iequals(f.name, "Date");
      hasType = hasType || boost::beast::iequals(f.name, "Content-Type");
      text.line(f.name, f.value);
    }
    if (!keepAlive_ && !http10) text.line("Connection", "close");
    if (keepAlive_ && http10) text.line("Connection", "keep-alive");
    if (!hasDate) text.line("Date", httpDateNow());
    if (withBody) {
      if (!hasType) text.line("Content-Type", contentTypeOf(body));
      text.line("Content-Length", Decimal(body.size()));
    }
    text.endHead(request_->method() != verb::head ? body : std::string_view());
  }

  Socket socket_;
  const Handler& root_;
  RequestReader reader_;
  Phase phase_ = Phase::reading_head;
  // The connection's own bytes of the request being read, from its first byte: in
  // reading_head the head so far; in reading_body the head (the handler's view of it), then
  // what the reader has not taken yet of the body's framing; while sending, the requests that
  // came after the one replied to, not read yet. Bytes read whole as they arrive are never
  // copied here: they stay in the thread's receive buffer.
  std::string in_;
  net::BudgetShare share_;    // for in_
  net::SendBacklog backlog_;  // what the socket has not taken yet of a reply or a 100 Continue

  // The request being handled, while it is.
  const Request* request_ = nullptr;
  std::string_view after_;  // the bytes that came after it
  bool keepAlive_ = false;  // whether the connection reads on after its reply
};

}  // namespace

void serveConnection(Socket socket, const Handler& root, net::ReceiveBudget& budget) {
  Connection::start(std::make_unique<Connection>(std::move(socket), root, budget));
}

}  // namespace wstest::server::http
