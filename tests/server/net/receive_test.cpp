// The receive and the accept in-process, over loopback: connections accepted as the service
// accepts them, on one thread, each of whose bytes and end must reach it whole and in order
// however they arrive, including a wait queued with no call after a receive that left the
// socket known empty (a lost wake-up leaves a connection waiting, and the run ends without it).

#include "server/soft/net/receive.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "server/soft/platform/readiness.hpp"
#include "server/soft/platform/sockets.hpp"

namespace wstest::server::net {
namespace {

using namespace std::chrono_literals;

// What one client sends: pieces, each after a pause, then the end of its side.
struct Script {
  const char* name;
  std::vector<std::string> pieces;
  std::chrono::milliseconds pause;
};

// The server side of one connection: receives until the client ends its side.
struct Reader {
  Socket socket;
  std::string got;
  bool ended = false;
  error_code failed;

  explicit Reader(Socket s) : socket(std::move(s)) {}
  void next() {
    receive(socket, [this](result<std::string_view> bytes) {
      if (!bytes) {
        failed = bytes.error();
        return;
      }
      if (bytes->empty()) {
        ended = true;
        return;
      }
      got.append(*bytes);
      next();
    });
  }
};

// A listening socket set up as the service's, and the connections it accepted.
struct Server {
  IoContext ioc;
  Acceptor acceptor{ioc};
  std::vector<std::unique_ptr<Reader>> readers;
  std::size_t expected;

  explicit Server(std::size_t connections) : expected(connections) {
    acceptor.open(tcp::v4());
    platform::setUpListening(acceptor, std::chrono::seconds(77));
    acceptor.bind({asio::ip::address_v4::loopback(), 0});
    acceptor.listen();
    accept();
  }
  unsigned short port() { return acceptor.local_endpoint().port(); }

  void accept() {
    struct Accepted final : platform::AcceptHandler {
      explicit Accepted(Server& s) : server(s) {}
      void accepted(const error_code& ec, Socket socket) override {
        ASSERT_FALSE(ec) << ec.message();
        platform::setUpAccepted(socket, std::chrono::seconds(77));
        server.readers.push_back(std::make_unique<Reader>(std::move(socket)));
        {
          const KnownEmpty known(server.readers.back()->socket);
          server.readers.back()->next();
        }
        if (server.readers.size() < server.expected) server.accept();
      }
      Server& server;
    };
    platform::acceptConnection(acceptor, ioc, std::make_unique<Accepted>(*this));
  }
};

int connectTo(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(Receive, EachConnectionOnAThreadGetsItsOwnBytesAndItsEnd) {
  const std::vector<Script> scripts = {
      // The end comes with the bytes, before the server has read any of them.
      {"bytes and end together", {"GET / HTTP/1.1\r\n\r\n"}, 0ms},
      {"bytes in pieces, then the end", {"ab", "cd", std::string(3000, 'e'), "f"}, 20ms},
      // More than the thread's receive buffer at once: the rest must not wait for a new wake.
      {"more than a receive takes", {std::string(200 * 1024, 'g'), "h"}, 20ms},
      {"the end alone, after a pause", {}, 30ms},
  };
  Server server(scripts.size());
  std::vector<std::thread> clients;
  for (const Script& s : scripts) {
    clients.emplace_back([&s, port = server.port()] {
      const int fd = connectTo(port);
      if (fd < 0) return;
      std::this_thread::sleep_for(s.pause);
      for (const std::string& piece : s.pieces) {
        std::size_t sent = 0;
        while (sent < piece.size()) {
          const ssize_t n = ::send(fd, piece.data() + sent, piece.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<std::size_t>(n);
        }
        std::this_thread::sleep_for(s.pause);
      }
      ::shutdown(fd, SHUT_WR);
      char byte;
      (void)::recv(fd, &byte, 1, 0);  // until the server closes
      ::close(fd);
    });
  }
  const auto allEnded = [&] {
    if (server.readers.size() < scripts.size()) return false;
    for (const auto& r : server.readers) {
      if (!r->ended && !r->failed) return false;
    }
    return true;
  };
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!allEnded() && std::chrono::steady_clock::now() < deadline) server.ioc.run_for(10ms);
  std::vector<std::string> got;
  for (const auto& r : server.readers) {
    EXPECT_FALSE(r->failed) << r->failed.message();
    EXPECT_TRUE(r->ended) << "a connection still waits: got " << r->got.size() << " bytes";
    got.push_back(r->got);
    r->socket.close();
  }
  for (std::thread& t : clients) t.join();
  // Connections are accepted in the order the clients connect, which the test does not fix:
  // each script's bytes must be one connection's, whole.
  ASSERT_EQ(got.size(), scripts.size());
  for (const Script& s : scripts) {
    SCOPED_TRACE(s.name);
    std::string all;
    for (const std::string& p : s.pieces) all += p;
    EXPECT_EQ(std::count(got.begin(), got.end(), all), 1);
  }
}

int intOption(int fd, int level, int name) {
  int value = -1;
  socklen_t size = sizeof value;
  ::getsockopt(fd, level, name, &value, &size);
  return value;
}

TEST(Accept, TheConnectionIsNonBlockingClosedOnExecAndKeptAliveAsTheListenerSays) {
  Server server(1);
  const int client = connectTo(server.port());
  ASSERT_GE(client, 0);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (server.readers.empty() && std::chrono::steady_clock::now() < deadline) {
    server.ioc.run_for(10ms);
  }
  ASSERT_FALSE(server.readers.empty()) << "no connection was accepted";
  Socket& s = server.readers.front()->socket;
  const int fd = s.native_handle();
  EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 77);
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 77);
  ::close(client);
}

}  // namespace
}  // namespace wstest::server::net
