#include "server/soft/http/listener.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "server/soft/http/connection.hpp"
#include "server/soft/http/error_category.hpp"
#include "server/soft/http/error_text.hpp"

namespace wstest::server {
namespace {

using namespace std::chrono_literals;

void setKeepAlive(tcp::socket& socket) {
  const int fd = socket.native_handle();
  const int on = 1;
  const int period = 180;  // seconds
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
}

// Accept failures that say nothing about the listening socket itself.
bool transient(const error_code& ec) {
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

std::string endpointText(const tcp::endpoint& ep, bool anyHost) {
  const std::string port = std::to_string(ep.port());
  if (anyHost) return ":" + port;
  if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + port;
  return ep.address().to_string() + ":" + port;
}

// Descriptors that connections leave free for the files the service must still open when
// clients take all the others: the test data of each echo, a fresh log file at a rotation, the
// clean-up's directory walk. Without them a full house would answer every echo with the error
// document and lose the log at its next rotation.
constexpr int kDescriptorReserve = 32;

// The first descriptor number that belongs to the reserve, under the limit as it is now.
int reserveStart() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY ||
      lim.rlim_cur > static_cast<rlim_t>(std::numeric_limits<int>::max())) {
    return std::numeric_limits<int>::max();
  }
  return static_cast<int>(lim.rlim_cur) - kDescriptorReserve;
}

// Whether the next descriptor the process opens lies below `reserve`: the lowest free number
// is what a new descriptor gets.
bool belowReserve(int anyOpenFd, int reserve) {
  const int probe = ::fcntl(anyOpenFd, F_DUPFD_CLOEXEC, 0);
  if (probe < 0) return false;
  ::close(probe);
  return probe < reserve;
}

asio::awaitable<std::string> acceptLoop(tcp::acceptor& acceptor, std::string where,
                                        const RequestHandler& root, asio::io_context& ioc) {
  auto backoff = 5ms;
  const auto pause = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(ioc, backoff);
    co_await timer.async_wait(kNoThrow);
    backoff = std::min<std::chrono::milliseconds>(backoff * 2, 1s);
  };
  const int reserve = reserveStart();
  bool nearReserve = false;  // the last connection came close: look before taking another
  for (;;) {
    if (nearReserve && !belowReserve(acceptor.native_handle(), reserve)) {
      co_await pause();  // connections waiting to be accepted wait in the backlog meanwhile
      continue;
    }
    tcp::socket socket(ioc);
    auto [ec] = co_await acceptor.async_accept(socket, kNoThrow);
    if (ec) {
      if (!transient(ec)) co_return "accept tcp " + where + ": " + errnoText(ec);
      co_await pause();
      continue;
    }
    backoff = 5ms;
    nearReserve = socket.native_handle() >= reserve - 64;
    setKeepAlive(socket);
    asio::co_spawn(ioc, serveConnection(std::move(socket), root), asio::detached);
  }
}

bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

const boost::system::error_category& addressCategory() {
  static const NamedCategory instance("listen address", [](int value) -> std::string {
    switch (static_cast<AddressError>(value)) {
      case AddressError::missing_port: return "missing port in address";
      case AddressError::missing_bracket: return "missing ']' in address";
      case AddressError::too_many_colons: return "too many colons in address";
    }
    return "invalid address";
  });
  return instance;
}

error_code splitHostPort(std::string_view addr, HostPort& out) {
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return AddressError::missing_port;
  if (!addr.empty() && addr.front() == '[') {
    const std::size_t close = addr.find(']');
    if (close == std::string_view::npos) return AddressError::missing_bracket;
    if (close + 1 != colon) {
      return close + 1 == addr.size() ? AddressError::missing_port : AddressError::too_many_colons;
    }
    out.host = std::string(addr.substr(1, close - 1));
  } else {
    out.host = std::string(addr.substr(0, colon));
    if (out.host.find(':') != std::string::npos) return AddressError::too_many_colons;
  }
  out.port = std::string(addr.substr(colon + 1));
  return {};
}

std::optional<std::uint16_t> parsePort(std::string_view port) {
  if (port.empty() || port.size() > 5 || !allDigits(port)) return std::nullopt;
  const unsigned long v = std::stoul(std::string(port));
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

namespace {

// Opens, binds and listens on `addrText` with `acceptor`; the failure's text, or empty.
std::string listen(std::string_view addrText, tcp::acceptor& acceptor, std::string& where) {
  const std::string addrStr = addrText.empty() ? std::string(":80") : std::string(addrText);
  HostPort la;
  if (const error_code ec = splitHostPort(addrStr, la)) {
    return "listen tcp: address " + addrStr + ": " + ec.message();
  }

  asio::io_context ioc;  // for the resolver alone
  std::optional<std::uint16_t> port = parsePort(la.port);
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
      // A name may resolve to several addresses: listen on its first IPv4 one, else its first.
      tcp::endpoint chosen = results.begin()->endpoint();
      for (const auto& r : results) {
        if (r.endpoint().address().is_v4()) {
          chosen = r.endpoint();
          break;
        }
      }
      chosen.port(*port);
      candidates = {chosen};
    }
  }

  std::string failure;
  for (const tcp::endpoint& ep : candidates) {
    const std::string at = endpointText(ep, anyHost);
    error_code ec;
    if (acceptor.is_open()) acceptor.close(ec);
    acceptor.open(ep.protocol(), ec);
    if (ec) {
      // No IPv6 on this machine: all interfaces then means all IPv4 ones.
      failure = "listen tcp " + at + ": socket: " + errnoText(ec);
      continue;
    }
    if (ep.address().is_v6() && anyHost) acceptor.set_option(asio::ip::v6_only(false), ec);
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor.bind(ep, ec);
    if (ec) {
      failure = "listen tcp " + at + ": bind: " + errnoText(ec);
      if (anyHost && ep.address().is_v6() && ec == boost::system::errc::address_not_available) continue;
      return failure;
    }
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return "listen tcp " + at + ": listen: " + errnoText(ec);
    failure.clear();
    break;
  }
  if (!failure.empty()) return failure;
  where = endpointText(acceptor.local_endpoint(), anyHost);
  return {};
}

// One thread's share of the service: its own io_context, so that a connection's work never
// wakes or waits for another thread, and its own descriptor of the listening socket, on
// which it accepts its connections.
struct Worker {
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
};

}  // namespace

Served ListenAndServe(std::string_view addr, const RequestHandler& root,
                      std::initializer_list<int> stopSignals) {
  // One per two cores, one at least. Every request writes log lines, one at a time over all
  // threads, so a further thread mostly waits for the log; and the client under test, with
  // the rest of the developer's work, shares the machine. On two cores one thread gave more
  // requests and WebSocket connections a second, with less CPU each and a lower p99, than
  // two threads did, above all with other processes busy beside it.
  const unsigned count = std::max(1u, std::thread::hardware_concurrency() / 2);
  std::vector<std::unique_ptr<Worker>> workers;
  for (unsigned i = 0; i < count; ++i) workers.push_back(std::make_unique<Worker>());

  std::string where;
  if (std::string failure = listen(addr, workers[0]->acceptor, where); !failure.empty()) {
    return {std::move(failure), 0};
  }
  const auto protocol = workers[0]->acceptor.local_endpoint().protocol();
  for (unsigned i = 1; i < count; ++i) {
    const int fd = ::fcntl(workers[0]->acceptor.native_handle(), F_DUPFD_CLOEXEC, 0);
    error_code ec;
    if (fd >= 0) workers[i]->acceptor.assign(protocol, fd, ec);
    if (fd < 0 || ec) {
      if (fd >= 0) ::close(fd);
      return {"listen tcp " + where + ": dup: " + errnoText(fd < 0 ? errno : ec.value()), 0};
    }
  }

  std::mutex m;  // guards `served` and the first stop
  Served served;
  bool stopped = false;
  const auto stopAll = [&](Served why) {
    {
      std::lock_guard lk(m);
      if (stopped) return;
      stopped = true;
      served = std::move(why);
    }
    for (auto& w : workers) w->ioc.stop();
  };

  asio::signal_set signals(workers[0]->ioc);
  for (const int sig : stopSignals) signals.add(sig);
  if (stopSignals.size() > 0) {
    signals.async_wait([&](const error_code& ec, int sig) {
      if (!ec) stopAll({{}, sig});
    });
  }
  for (auto& w : workers) {
    asio::co_spawn(w->ioc, acceptLoop(w->acceptor, where, root, w->ioc),
                   [&](std::exception_ptr e, std::string text) {
                     stopAll({e ? "accept tcp " + where + ": internal error" : std::move(text), 0});
                   });
  }

  std::vector<std::thread> threads;
  for (unsigned i = 1; i < count; ++i) {
    threads.emplace_back([w = workers[i].get()] { w->ioc.run(); });
  }
  workers[0]->ioc.run();
  for (std::thread& t : threads) t.join();
  // The io_contexts go with `workers`, destroying the connections still open.
  return served;
}

}  // namespace wstest::server
