#include "server/soft/http/listener.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>

#include "server/soft/http/connection.hpp"
#include "server/soft/http/listen_address.hpp"
#include "server/soft/platform/error_text.hpp"
#include "server/soft/platform/process.hpp"
#include "server/soft/platform/sockets.hpp"

namespace wstest::server::http {
namespace {

using namespace std::chrono_literals;

// The io_contexts that one listening socket's connections are served on, in turn: the
// accepting thread's own alone where each io thread accepts for itself.
class Turns {
 public:
  explicit Turns(std::vector<asio::io_context*> contexts) : contexts_(std::move(contexts)) {}
  asio::io_context& next() {
    asio::io_context& ioc = *contexts_[next_];
    next_ = (next_ + 1) % contexts_.size();
    return ioc;
  }

 private:
  std::vector<asio::io_context*> contexts_;
  std::size_t next_ = 0;
};

// Accepts until accepting fails for good, and gives that failure.
asio::awaitable<error_code> acceptLoop(tcp::acceptor& acceptor, const Handler& root,
                                       asio::io_context& ioc, Turns turns) {
  auto backoff = 5ms;
  const auto pause = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(ioc, backoff);
    co_await timer.async_wait(kNoThrow);
    backoff = std::min<std::chrono::milliseconds>(backoff * 2, 1s);
  };
  const platform::DescriptorReserve reserve;
  bool nearReserve = false;  // the last connection came close: look before taking another
  for (;;) {
    if (nearReserve && !reserve.roomBelow(acceptor)) {
      co_await pause();  // connections waiting to be accepted wait in the backlog meanwhile
      continue;
    }
    tcp::socket socket(turns.next());
    auto [ec] = co_await acceptor.async_accept(socket, kNoThrow);
    if (ec) {
      if (!platform::transientAcceptError(ec)) co_return ec;
      co_await pause();
      continue;
    }
    backoff = 5ms;
    nearReserve = reserve.comesNear(socket);
    platform::setKeepAlive(socket, std::chrono::minutes(3));
    const auto executor = socket.get_executor();
    asio::co_spawn(executor, serveConnection(std::move(socket), root), asio::detached);
  }
}

// Opens, binds and listens on the first candidate that binds; gives how the log names it.
TextResult<std::string> listen(const ListenAddress& addr, tcp::acceptor& acceptor) {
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
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  // Runs until the service stops, with or without an accept of its own waiting.
  asio::executor_work_guard<asio::io_context::executor_type> running{ioc.get_executor()};
};

// One per two cores, one at least. Every request writes log lines, which the log takes one at
// a time over all threads, so a thread beyond that mostly waits for the log; and the client
// under test, with the rest of the developer's work, shares the machine. (The measurements
// behind this are in bench/README.md.)
unsigned defaultIoThreads() { return std::max(1u, std::thread::hardware_concurrency() / 2); }

}  // namespace

TextResult<int> listenAndServe(std::string_view addrText, const Handler& root,
                               const ServeOptions& options) {
  const auto addr = resolveListenAddress(addrText);
  if (!addr) return addr.error();

  const unsigned count = options.ioThreads > 0 ? options.ioThreads : defaultIoThreads();
  std::vector<std::unique_ptr<Worker>> workers;
  for (unsigned i = 0; i < count; ++i) workers.push_back(std::make_unique<Worker>());

  auto listening = listen(*addr, workers[0]->acceptor);
  if (!listening) return listening.error();
  const std::string& where = *listening;
  bool shared = true;
  for (unsigned i = 1; i < count && shared; ++i) {
    const error_code ec =
        platform::shareListeningSocket(workers[0]->acceptor, workers[i]->acceptor);
    if (ec == asio::error::operation_not_supported) shared = false;
    else if (ec) return failure("listen tcp " + where + ": dup: " + platform::errnoText(ec));
  }

  std::mutex m;  // guards `ended` and the first stop
  TextResult<int> ended = 0;  // set by the first stop
  bool stopped = false;
  const auto stopAll = [&](TextResult<int> why) {
    {
      std::lock_guard lk(m);
      if (stopped) return;
      stopped = true;
      ended = std::move(why);
    }
    for (auto& w : workers) w->ioc.stop();
  };

  std::optional<platform::StopRequests> stopRequests;
  if (options.stopOnRequest) {
    stopRequests.emplace(workers[0]->ioc, [&](int request) { stopAll(request); });
  }
  std::vector<asio::io_context*> all;
  for (auto& w : workers) all.push_back(&w->ioc);
  for (auto& w : workers) {
    if (!w->acceptor.is_open()) continue;
    Turns turns(shared ? std::vector{&w->ioc} : all);
    asio::co_spawn(w->ioc, acceptLoop(w->acceptor, root, w->ioc, std::move(turns)),
                   [&](std::exception_ptr e, error_code ec) {
                     stopAll(failure("accept tcp " + where + ": " +
                                     (e ? std::string("internal error") : platform::errnoText(ec))));
                   });
  }

  std::vector<std::thread> threads;
  for (unsigned i = 1; i < count; ++i) {
    threads.emplace_back([w = workers[i].get()] { w->ioc.run(); });
  }
  workers[0]->ioc.run();
  for (std::thread& t : threads) t.join();
  // The io_contexts go with `workers`, destroying the connections still open.
  return ended;
}

}  // namespace wstest::server::http
