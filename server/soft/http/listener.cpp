#include "server/soft/http/listener.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/ip/v6_only.hpp>

#include "server/soft/http/connection.hpp"
#include "server/soft/http/listen_address.hpp"
#include "server/soft/net/receive.hpp"
#include "server/soft/platform/error_text.hpp"
#include "server/soft/platform/process.hpp"
#include "server/soft/platform/readiness.hpp"
#include "server/soft/platform/sockets.hpp"

namespace wstest::server::http {
namespace {

using namespace std::chrono_literals;

// How long a connection may be quiet before the system asks whether its client is still there.
constexpr std::chrono::seconds kKeepAlive = std::chrono::minutes(3);

// The io_contexts that one listening socket's connections are served on, in turn: the
// accepting thread's own alone where each io thread accepts for itself.
class Turns {
 public:
  explicit Turns(std::vector<IoContext*> contexts) : contexts_(std::move(contexts)) {}
  IoContext& next() {
    IoContext& ioc = *contexts_[next_];
    next_ = (next_ + 1) % contexts_.size();
    return ioc;
  }

 private:
  std::vector<IoContext*> contexts_;
  std::size_t next_ = 0;
};

// One listening descriptor's accept loop: accepts until accepting fails for good, then calls
// `onEnd` with the failure. Its operations refer to it: it outlives its io_context's run.
class AcceptLoop {
 public:
  using OnEnd = std::function<void(const error_code& ec)>;

  AcceptLoop(Acceptor& acceptor, Turns turns, const Handler& root, net::ReceiveBudget& budget,
             OnEnd onEnd)
      : acceptor_(acceptor),
        turns_(std::move(turns)),
        root_(root),
        budget_(budget),
        onEnd_(std::move(onEnd)),
        timer_(acceptor.get_executor()) {}

  void accept() {
    // The last connection came close to the reserve: look before taking another. Connections
    // waiting to be accepted wait in the backlog meanwhile.
    if (nearReserve_ && !reserve_.roomBelow(acceptor_)) return pause();
    // The socket is made on the io_context whose turn it is, and its connection runs there.
    platform::acceptConnection(acceptor_, turns_.next(), std::make_unique<Accepted>(*this));
  }

 private:
  struct Accepted final : platform::AcceptHandler {
    explicit Accepted(AcceptLoop& l) : loop(l) {}
    void accepted(const error_code& ec, Socket socket) override { loop.onAccepted(ec, socket); }
    AcceptLoop& loop;
  };

  void onAccepted(const error_code& ec, Socket& socket) {
    if (ec) {
      if (!platform::transientAcceptError(ec)) return onEnd_(ec);
      return pause();
    }
    backoff_ = 5ms;
    nearReserve_ = reserve_.comesNear(socket);
    platform::setUpAccepted(socket, kKeepAlive);
    // A connection starts on its own io thread: it works in that thread's buffers. When that
    // is this one it starts at once, and its first wait needs no call: nothing can have been
    // reported of the socket since the accept registered it.
    const Executor executor = socket.get_executor();
    if (executor.running_in_this_thread()) {
      const net::KnownEmpty known(socket);
      serveConnection(std::move(socket), root_, budget_);
    } else {
      platform::post(executor, [socket = std::move(socket), this]() mutable {
        serveConnection(std::move(socket), root_, budget_);
      });
    }
    accept();
  }

  void pause() {
    timer_.expires_after(backoff_);
    backoff_ = std::min<std::chrono::milliseconds>(backoff_ * 2, 1s);
    timer_.async_wait([this](const error_code& ec) {
      if (!ec) accept();
    });
  }

  Acceptor& acceptor_;
  Turns turns_;
  const Handler& root_;
  net::ReceiveBudget& budget_;
  OnEnd onEnd_;
  Timer timer_;
  const platform::DescriptorReserve reserve_;
  bool nearReserve_ = false;
  std::chrono::milliseconds backoff_ = 5ms;
};

// Opens, binds and listens on the first candidate that binds; gives how the log names it.
TextResult<std::string> listen(const ListenAddress& addr, Acceptor& acceptor) {
  std::string lastFailure;
  for (const tcp::endpoint& ep : addr.candidates) {
    const std::string at = endpointText(ep, addr.anyHost);
    error_code ec;
    if (acceptor.is_open()) acceptor.close(ec);
    acceptor.open(ep.protocol(), ec);
    if (ec) {
      // No IPv6 on this machine: every interface then means every IPv4 one.
      lastFailure = "listen tcp " + at + ": socket: " + platform::errnoText(ec);
      continue;
    }
    const bool dualStack = ep.address().is_v6() && addr.anyHost;
    if (dualStack) acceptor.set_option(asio::ip::v6_only(false), ec);
    platform::claimAddress(acceptor);
    platform::setUpListening(acceptor, kKeepAlive);
    acceptor.bind(ep, ec);
    if (ec) {
      lastFailure = "listen tcp " + at + ": bind: " + platform::errnoText(ec);
      if (dualStack && ec == boost::system::errc::address_not_available) continue;
      return failure(std::move(lastFailure));
    }
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return failure("listen tcp " + at + ": listen: " + platform::errnoText(ec));
    return endpointText(acceptor.local_endpoint(), addr.anyHost);
  }
  return failure(std::move(lastFailure));
}

// One thread's share of the service: its own io_context, so that a connection's work never
// wakes or waits for another thread, and its own descriptor of the listening socket, on
// which it accepts its connections (where the platform shares one: else the first thread's
// alone accepts).
struct Worker {
  IoContext ioc;
  Acceptor acceptor{ioc};
  // Runs until the service stops, with or without an accept of its own waiting.
  WorkGuard running{ioc.get_executor()};
};

using Workers = std::vector<std::unique_ptr<Worker>>;

// One per two of the CPUs the process may use, one at least: the client under test shares the
// machine, and more threads than that serve more only at a higher latency. See bench/README.md,
// "One io thread per two cores".
unsigned defaultIoThreads() { return std::max(1u, platform::usableCpus() / 2); }

Workers makeWorkers(unsigned count) {
  Workers workers;
  for (unsigned i = 0; i < count; ++i) workers.push_back(std::make_unique<Worker>());
  return workers;
}

// Gives every worker after the first a descriptor of the first one's listening socket, `where`.
// False where the platform cannot: the first worker's then accepts for all.
TextResult<bool> shareListening(Workers& workers, const std::string& where) {
  for (std::size_t i = 1; i < workers.size(); ++i) {
    const error_code ec =
        platform::shareListeningSocket(workers[0]->acceptor, workers[i]->acceptor);
    if (ec == asio::error::operation_not_supported) return false;
    if (ec) return failure("listen tcp " + where + ": dup: " + platform::errnoText(ec));
  }
  return true;
}

// How serving ends: the first reason to stop, from whichever thread it comes (a stop request,
// an accept that failed for good), stops every io_context and is what serving gives.
class Ending {
 public:
  explicit Ending(Workers& workers) : workers_(workers) {}

  void stop(TextResult<int> why) {
    {
      std::lock_guard lk(m_);
      if (stopped_) return;
      stopped_ = true;
      why_ = std::move(why);
    }
    for (auto& w : workers_) w->ioc.stop();
  }

  // Once every io thread has ended.
  TextResult<int> why() const { return why_; }

 private:
  Workers& workers_;
  std::mutex m_;  // guards the first stop
  bool stopped_ = false;
  TextResult<int> why_ = 0;
};

// An accept loop on each worker's listening descriptor; its connections on the same worker
// where each has a descriptor of its own (`shared`), else on every worker in turn.
std::vector<std::unique_ptr<AcceptLoop>> startAccepting(Workers& workers, bool shared,
                                                        const Handler& root,
                                                        net::ReceiveBudget& budget,
                                                        const AcceptLoop::OnEnd& onEnd) {
  std::vector<IoContext*> all;
  for (auto& w : workers) all.push_back(&w->ioc);
  std::vector<std::unique_ptr<AcceptLoop>> loops;
  // Last to first: where the system wakes one waiting thread for a connection (Linux), the one
  // that began waiting first, the first worker's (the main thread, which also takes the stop
  // request) is woken only when every other one is busy.
  for (auto it = workers.rbegin(); it != workers.rend(); ++it) {
    auto& w = *it;
    if (!w->acceptor.is_open()) continue;
    const Turns turns(shared ? std::vector{&w->ioc} : all);
    loops.push_back(std::make_unique<AcceptLoop>(w->acceptor, turns, root, budget, onEnd));
    loops.back()->accept();
  }
  return loops;
}

// Runs every worker's io_context, the first on the calling thread, until serving ends.
void runAll(Workers& workers) {
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < workers.size(); ++i) {
    threads.emplace_back([w = workers[i].get()] { w->ioc.run(); });
  }
  workers[0]->ioc.run();
  for (std::thread& t : threads) t.join();
}

}  // namespace

TextResult<int> listenAndServe(std::string_view addrText, const Handler& root,
                               net::ReceiveBudget& budget, const ServeOptions& options) {
  const auto addr = resolveListenAddress(addrText);
  if (!addr) return addr.error();
  Workers workers = makeWorkers(options.ioThreads > 0 ? options.ioThreads : defaultIoThreads());
  const TextResult<std::string> where = listen(*addr, workers[0]->acceptor);
  if (!where) return where.error();
  const TextResult<bool> shared = shareListening(workers, *where);
  if (!shared) return shared.error();

  Ending ending(workers);
  std::optional<platform::StopRequests> stopRequests;
  if (options.stopOnRequest) {
    stopRequests.emplace(workers[0]->ioc, [&](int request) { ending.stop(request); });
  }
  const auto loops = startAccepting(workers, *shared, root, budget, [&](const error_code& ec) {
    ending.stop(failure("accept tcp " + *where + ": " + platform::errnoText(ec)));
  });
  runAll(workers);
  // The io_contexts go with `workers`, destroying the connections still open.
  return ending.why();
}

}  // namespace wstest::server::http
