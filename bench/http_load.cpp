// Keep-alive HTTP load against a local ws_server: C connections each send GET /GetUserInfo back
// to back for D seconds; prints requests per second and the p50/p99 request latency.
//
// Run: http_load PORT [--connections C] [--seconds D] [--threads T] [--path /GetUserInfo]

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Defaults hold for options the command line leaves out; parse() checks the ranges, so the rest of
// the program relies on them.
struct Options {
  unsigned short port = 0;
  unsigned connections = 16;
  double seconds = 5;
  unsigned threads = 1;
  std::string path = "/GetUserInfo";
};

// Shared by the client coroutines, which may run on different threads, so they write it under
// `mutex`. main() reads it without the lock, but only after the other threads are joined.
struct Results {
  std::mutex mutex;
  std::vector<double> latenciesUs;
  unsigned failures = 0;
  std::string firstError;
};

// The body length of a response head; a response without one cannot be framed on keep-alive.
std::size_t contentLength(std::string_view head) {
  for (std::size_t pos = 0; pos < head.size();) {
    std::size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(pos, end - pos);
    pos = end + 2;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    // Header names are case-insensitive. The unsigned char parameter matters: std::tolower is
    // undefined for negative values other than EOF.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (name != "content-length") continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    std::size_t n = 0;
    // from_chars stops at the first non-digit, so trailing blanks do no harm. An empty or
    // overflowing value ends in the throw below.
    if (std::from_chars(value.data(), value.data() + value.size(), n).ec == std::errc{}) return n;
    break;
  }
  throw std::runtime_error("response without Content-Length");
}

// One connection, one request in flight: the next is sent only once the whole reply has been read.
// `opt` and `results` are references, so they must outlive the coroutine.
asio::awaitable<void> client(tcp::endpoint server, const Options& opt, Clock::time_point deadline,
                             Results& results) {
  // Kept local so that no request waits for the lock; merged once at the end, also when the
  // connection failed midway.
  std::vector<double> latencies;
  try {
    tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect(server, asio::use_awaitable);
    socket.set_option(tcp::no_delay(true));
    const std::string request = "GET " + opt.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::string buffer;
    // Checked only between requests: one begun just before the deadline is still awaited and
    // counted.
    while (Clock::now() < deadline) {
      const auto start = Clock::now();
      co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
      // async_read_until may read past the blank line, so the buffer can already hold some or all
      // of the body. `headEnd` counts the head including its blank line.
      const std::size_t headEnd = co_await asio::async_read_until(
          socket, asio::dynamic_buffer(buffer), "\r\n\r\n", asio::use_awaitable);
      if (!buffer.starts_with("HTTP/1.1 200")) {
        throw std::runtime_error("unexpected status: " + buffer.substr(0, buffer.find("\r\n")));
      }
      const std::size_t total =
          headEnd + contentLength(std::string_view(buffer).substr(0, headEnd));
      // With a head of 150 bytes and a body of 10, `total` is 160; if 155 have arrived, 5 more are
      // read. Without the test the unsigned subtraction could wrap.
      if (buffer.size() < total) {
        co_await asio::async_read(socket, asio::dynamic_buffer(buffer),
                                  asio::transfer_exactly(total - buffer.size()),
                                  asio::use_awaitable);
      }
      buffer.erase(0, total);
      latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  } catch (const std::exception& e) {
    // Released at the end of the catch block, before the same non-recursive mutex is locked again
    // below.
    std::lock_guard lock(results.mutex);
    if (results.failures++ == 0) results.firstError = e.what();
  }
  std::lock_guard lock(results.mutex);
  results.latenciesUs.insert(results.latenciesUs.end(), latencies.begin(), latencies.end());
}

// Options come in pairs after PORT, so a valid argc is even. The loop skips a trailing name
// without a value, and the parity test then rejects it: "PORT --seconds" gives argc 3.
bool parse(int argc, char** argv, Options& opt) {
  if (argc < 2) return false;
  opt.port = static_cast<unsigned short>(std::atoi(argv[1]));
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    const char* value = argv[i + 1];
    // A negative count wraps to a huge unsigned number and fails the upper bound; text that is no
    // number becomes 0 and fails the lower one.
    if (name == "--connections")
      opt.connections = static_cast<unsigned>(std::atoi(value));
    else if (name == "--seconds")
      opt.seconds = std::atof(value);
    else if (name == "--threads")
      opt.threads = static_cast<unsigned>(std::atoi(value));
    else if (name == "--path")
      opt.path = value;
    else
      return false;
  }
  // Bounded: a load tool, not a flood.
  return opt.port != 0 && argc % 2 == 0 && opt.connections >= 1 && opt.connections <= 10000 &&
         opt.seconds > 0 && opt.seconds <= 600 && opt.threads >= 1 && opt.threads <= 64 &&
         opt.path.starts_with('/');
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!parse(argc, argv, opt)) {
    std::fprintf(
        stderr,
        "usage: %s PORT [--connections C] [--seconds D] [--threads T] [--path /GetUserInfo]\n",
        argv[0]);
    return 2;
  }
  const tcp::endpoint server(asio::ip::address_v4::loopback(), opt.port);
  asio::io_context ioc(static_cast<int>(opt.threads));
  Results results;
  const auto start = Clock::now();
  // One deadline for every connection, counted from before the connects, so connecting uses up
  // part of the run.
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(opt.seconds));
  // Spawned before any run() call, since run() returns as soon as it has no work. client() reports
  // std::exception failures from its request loop itself; whatever else escapes is rethrown out of
  // run().
  for (unsigned i = 0; i < opt.connections; ++i) {
    asio::co_spawn(ioc, client(server, opt, deadline, results), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
  }
  std::vector<std::thread> threads;
  // Starts at 1 because the main thread runs the loop too.
  for (unsigned i = 1; i < opt.threads; ++i) threads.emplace_back([&ioc] { ioc.run(); });
  ioc.run();
  for (std::thread& t : threads) t.join();
  // Measured after the last reply, so requests that finish past the deadline have their time
  // counted as well.
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  std::vector<double>& lat = results.latenciesUs;
  // Also guards the percentiles below, where size() - 1 would wrap on an empty vector.
  if (lat.empty()) {
    std::fprintf(stderr, "no request completed (%u failed connections: %s)\n", results.failures,
                 results.firstError.c_str());
    return 1;
  }
  std::sort(lat.begin(), lat.end());
  // Needs the sorted vector. With 250 samples p50 is index 125 and p99 index 247 (247.5 cut down).
  const auto at = [&lat](double q) {
    return lat[std::min(lat.size() - 1, static_cast<std::size_t>(q * lat.size()))];
  };
  std::printf("connections %u  requests %zu  %.0f req/s  p50 %.0f us  p99 %.0f us\n",
              opt.connections, lat.size(), lat.size() / elapsed, at(0.50), at(0.99));
  // The figures are still printed, but the exit status tells a calling script that some
  // connections dropped out.
  if (results.failures != 0) {
    std::fprintf(stderr, "%u connections failed: %s\n", results.failures,
                 results.firstError.c_str());
    return 1;
  }
  return 0;
}
