#include "server/soft/http/connection.hpp"

#include <array>
#include <chrono>
#include <cstdio>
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
#include "server/soft/platform/sockets.hpp"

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

bool bodyAllowed(unsigned status) { return status >= 200 && status != 204 && status != 304; }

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

class Connection final : public Exchange {
 public:
  using Owner = std::unique_ptr<Connection>;

  Connection(Socket socket, const Handler& root, net::ReceiveBudget& budget)
      : socket_(std::move(socket)), root_(root), reader_(kHeaderLimit), share_(budget) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Waits for what the client sends next.
  static void waitReadable(Owner self) {
    Connection& c = *self;
    net::receive(c.socket_, [self = std::move(self)](result<std::string_view> bytes) mutable {
      onReadable(std::move(self), bytes);
    });
  }

  const Request& request() const override { return *request_; }

  error_code reply(const Reply& r) override {
    if (taken_) return Error::connection_taken;
    if (replied_) return Error::already_replied;
    replied_ = true;
    serialize(r, threadBuffers().out);
    return {};
  }

  result<TakenConnection> takeOver() override {
    if (taken_) return Error::connection_taken;
    if (replied_) return Error::already_replied;
    taken_ = true;
    TakenConnection taken{std::move(socket_), std::string(after_)};
    request_ = nullptr;
    return taken;
  }

 private:
  // What the connection does once it has worked through the bytes it has.
  enum class Next { read, close, linger, taken };

  static void onReadable(Owner self, result<std::string_view> bytes) {
    if (!bytes || bytes->empty()) return;  // the client went away (mid-request too): close
    Connection& c = *self;
    Next next;
    if (c.in_.empty()) {
      next = c.work(*bytes, false);
    } else {
      c.in_.append(*bytes);
      next = c.work(c.in_, true);
    }
    then(std::move(self), next);
  }

  // Goes on after work() or a write: sends what is waiting, then reads, closes or ends.
  static void then(Owner self, Next next) {
    Connection& c = *self;
    if (next == Next::taken) return;
    if (!c.backlog_.empty()) {
      c.backlog_.drain(c.socket_, [self = std::move(self), next](const error_code& ec) mutable {
        if (ec) return;  // the client went away
        Connection& sent = *self;
        if (next != Next::read) return then(std::move(self), next);
        // Requests that came with the one whose reply just left.
        if (!sent.in_.empty() && !sent.reader_.headDone()) {
          return then(std::move(self), sent.work(sent.in_, true));
        }
        waitReadable(std::move(self));
      });
      return;
    }
    switch (next) {
      case Next::read: return waitReadable(std::move(self));
      case Next::linger: return net::lingeringClose(std::move(c.socket_), kLinger);
      case Next::close:
      case Next::taken: return;
    }
  }

  // Works through `bytes`, which begin with the first byte of the request being read (in_
  // itself when `own`), handling each whole request.
  Next work(std::string_view bytes, bool own) {
    std::size_t start = 0;  // the current request's first byte
    for (;;) {
      const std::string_view rest = bytes.substr(start);
      if (rest.empty()) {
        keep({}, own);
        return Next::read;
      }
      const bool headBefore = reader_.headDone();
      std::size_t used = 0;
      const RequestReader::Outcome outcome =
          reader_.feed(headBefore ? rest.substr(reader_.headSize()) : rest, used);
      switch (outcome) {
        case RequestReader::Outcome::malformed:
          return refuse(400, "Bad Request");
        case RequestReader::Outcome::too_large:
          return refuse(431, "Request Header Fields Too Large");
        case RequestReader::Outcome::more:
          if (!reader_.headDone()) {
            // The head so far waits for the rest of it.
            if (!keep(rest, own)) return refuse(431, "Request Header Fields Too Large");
            return Next::read;
          }
          // The body is still to come: keep the head for the handler, and the bytes the
          // reader has not taken yet; the body itself is discarded as it arrives.
          {
            const std::size_t head = reader_.headSize();
            const std::size_t taken = headBefore ? head + used : used;
            // What the reader leaves untaken is part of a chunk's size line or trailer, which
            // no client makes long: one growing without end is refused.
            if (rest.size() - taken > kPendingLimit) return refuse(400, "Bad Request");
            reader_.keepFields();
            std::string kept;
            kept.reserve(head + rest.size() - taken);
            kept.append(rest.substr(0, head));
            kept.append(rest.substr(taken));
            if (!keep(kept, false)) return Next::close;
            if (!headBefore && reader_.expectsContinue(in_.data())) {
              if (!send(kContinue)) return Next::close;
            }
          }
          return Next::read;
        case RequestReader::Outcome::done:
          break;
      }
      const std::size_t length = headBefore ? reader_.headSize() + used : used;
      after_ = rest.substr(length);
      const Next next = handle(rest.data());
      if (next == Next::taken) {
        keep({}, own);
        return next;
      }
      start += length;
      const bool sentAll = flush();
      if (failed_) return Next::close;
      if (next == Next::linger) return next;  // whatever the client sent after it is ignored
      if (!sentAll) {
        // The reply is still leaving: what came after it waits until it has.
        keep(bytes.substr(start), own);
        return Next::read;
      }
    }
  }

  // The handler's turn for the request whose head begins at `head`.
  Next handle(const char* head) {
    ThreadBuffers& t = threadBuffers();
    reader_.request(head, t.request);
    request_ = &t.request;
    keepAlive_ = reader_.keepAlive();
    replied_ = false;
    reader_.reset();
    root_(*this);
    if (taken_) return Next::taken;
    if (!replied_) reply(Reply());
    request_ = nullptr;
    if (!keepAlive_) return Next::linger;
    return Next::read;
  }

  // Sends what the thread's output holds: now, as far as the socket takes it, and the rest
  // after work() returns. Whether it all went out now.
  bool flush() {
    std::string& out = threadBuffers().out;
    const error_code failed = backlog_.sendNow(socket_, std::string_view(out));
    out.clear();
    if (failed) {
      failed_ = true;
      return true;  // the client went away: nothing more to send
    }
    return backlog_.empty();
  }

  bool send(std::string_view bytes) {
    if (backlog_.sendNow(socket_, bytes)) failed_ = true;
    return !failed_;
  }

  // Keeps `bytes`, the start of a request still arriving, in the connection's own buffer (they
  // may be in it already when `own`), taking their size from the budget. False when the budget
  // is spent.
  bool keep(std::string_view bytes, bool own) {
    if (bytes.empty()) {
      std::string().swap(in_);  // an idle connection holds no buffer
    } else if (own) {
      in_.erase(0, static_cast<std::size_t>(bytes.data() - in_.data()));
    } else {
      in_.assign(bytes);
    }
    return share_.resize(in_.size());
  }

  // The reply to a request the connection refuses before any handler sees it; the connection
  // closes after it.
  Next refuse(unsigned status, std::string_view reason) {
    std::string& out = threadBuffers().out;
    const std::string text = std::to_string(status) + " " + std::string(reason);
    out += "HTTP/1.1 ";
    out += text;
    out += "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: ";
    out += std::to_string(text.size());
    out += "\r\nConnection: close\r\n\r\n";
    out += text;
    flush();
    return failed_ ? Next::close : Next::linger;
  }

  // The reply as it goes on the wire: start line, the handler's fields in their order, then
  // those the server adds, and the body unless the request was HEAD.
  void serialize(const Reply& r, std::string& out) {
    const auto status = static_cast<unsigned>(r.result());
    const bool http10 = request_->version() == 10;
    out += http10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    out += std::to_string(status);
    out += ' ';
    const auto reason = boost::beast::http::obsolete_reason(r.result());
    out.append(reason.data(), reason.size());
    out += "\r\n";
    bool hasDate = false;
    bool hasType = false;
    for (const Field& f : r.fields()) {
      if (boost::beast::iequals(f.name, "Connection")) {
        if (boost::beast::http::token_list(f.value).exists("close")) keepAlive_ = false;
        continue;  // the connection's own say, below
      }
      hasDate = hasDate || boost::beast::iequals(f.name, "Date");
      hasType = hasType || boost::beast::iequals(f.name, "Content-Type");
      line(out, f.name, f.value);
    }
    if (!keepAlive_ && !http10) line(out, "Connection", "close");
    if (keepAlive_ && http10) line(out, "Connection", "keep-alive");
    if (!hasDate) line(out, "Date", httpDateNow());
    std::string_view body;
    if (bodyAllowed(status)) {
      body = r.body();
      if (!hasType) line(out, "Content-Type", sniffContentType(body));
      line(out, "Content-Length", std::to_string(body.size()));
    }
    out += "\r\n";
    if (request_->method() != verb::head) out += body;
  }

  static void line(std::string& out, std::string_view name, std::string_view value) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }

  Socket socket_;
  const Handler& root_;
  RequestReader reader_;
  std::string in_;   // a request still arriving: its head so far, or its head and what follows
  net::BudgetShare share_;  // for in_
  net::SendBacklog backlog_;  // reply bytes the socket has not taken yet

  // The request being handled.
  const Request* request_ = nullptr;
  std::string_view after_;  // the bytes that came after it
  bool replied_ = false;
  bool keepAlive_ = false;
  bool taken_ = false;
  bool failed_ = false;  // a send failed: the client went away
};

}  // namespace

void serveConnection(Socket socket, const Handler& root, net::ReceiveBudget& budget) {
  Connection::waitReadable(std::make_unique<Connection>(std::move(socket), root, budget));
}

}  // namespace wstest::server::http
