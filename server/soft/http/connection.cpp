#include "server/soft/http/connection.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "server/soft/http/request_reader.hpp"
#include "server/soft/http/serialize.hpp"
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
        case RequestReader::Outcome::malformed: return refuse(status::bad_request);
        case RequestReader::Outcome::too_large:
          return refuse(status::request_header_fields_too_large);
        case RequestReader::Outcome::more:
          if (!reader_.headDone()) return awaitHead(bytes, held);
          return awaitBody(bytes, taken, before == 0);
        case RequestReader::Outcome::done: break;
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
    if (!hold(head, held)) refuse(status::request_header_fields_too_large);
  }

  // reading_head or reading_body → reading_body: the body is still to come. in_ keeps the
  // head, for the handler, and the `bytes` after the first `taken` that the reader has not
  // taken yet; the body itself is discarded as it arrives. A head that has just arrived may
  // ask for a 100 Continue before its body.
  void awaitBody(std::string_view bytes, std::size_t taken, bool headJustArrived) {
    // What the reader leaves untaken is part of a chunk's size line or trailer, which no client
    // makes long: one growing without end is refused.
    if (bytes.size() - taken > kPendingLimit) return refuse(status::bad_request);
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
    const Framing framing{.version = request_->version(),
                          .head = request_->method() == verb::head,
                          .keepAlive = keepAlive_};
    keepAlive_ = serialize(r, framing, threadBuffers().out);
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
  // it, the status and its reason as plain text ("400 Bad Request"); it closes after that.
  void refuse(status s) {
    const auto reason = boost::beast::http::obsolete_reason(s);
    const std::string text =
        std::to_string(static_cast<unsigned>(s)) + " " + std::string(reason.data(), reason.size());
    keepAlive_ =
        serialize(Reply::plainText(s, text), Framing{.keepAlive = false}, threadBuffers().out);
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
