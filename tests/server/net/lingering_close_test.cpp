// Lingering close in-process over a loopback connection, with limits small enough to reach:
// the reply survives input the client still sends, and each limit alone ends the discarding.

#include "server/soft/net/lingering_close.hpp"

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "server/soft/platform/io.hpp"
#include "tests/support/server_process.hpp"

namespace wstest::server::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kNever = std::chrono::hours(1);
const std::string kReply = "HTTP/1.1 431 Request Header Fields Too Large\r\n\r\n";

// Everything the client receives until the end of the stream; `reset` tells whether the
// connection was reset instead.
std::string readAll(int fd, bool& reset) {
  std::string got;
  char buf[4096];
  reset = false;
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      got.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return got;
    } else if (errno != EINTR) {
      reset = true;
      return got;
    }
  }
}

// A loopback connection: the server end as the service's socket, the client end as a
// descriptor.
struct Connection {
  IoContext ioc;
  Socket server{ioc};
  int client = -1;

  // `buffers`: the server's receive and the client's send buffer, when not the system's: with
  // small ones the client can have sent only a little more than the server has read.
  explicit Connection(int buffers = 0) {
    Acceptor acceptor(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    // Taken over by the accepted socket, before the window is agreed.
    if (buffers > 0) acceptor.set_option(asio::socket_base::receive_buffer_size(buffers));
    client = testing::connectTcp("127.0.0.1", acceptor.local_endpoint().port());
    if (client < 0) return;
    if (buffers > 0) ::setsockopt(client, SOL_SOCKET, SO_SNDBUF, &buffers, sizeof buffers);
    acceptor.accept(server);
  }
  ~Connection() {
    if (client >= 0) ::close(client);
  }
  bool sendFromClient(std::size_t bytes) const {
    const std::string data(bytes, 'x');
    return ::send(client, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes);
  }
  // Writes the reply, starts the lingering close and runs it to its end; false when it had
  // not ended within a minute.
  bool replyAndLinger(LingerLimits limits) {
    if (::send(server.native_handle(), kReply.data(), kReply.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(kReply.size())) {
      return false;
    }
    lingeringClose(std::move(server), limits);
    ioc.run_for(60s);
    return ioc.stopped();
  }
};

TEST(LingeringClose, ReplyIsReadWholeAfterInputTheServerNeverRead) {
  struct Case {
    const char* name;
    bool clientCloses;  // the client ends its side after sending
    LingerLimits limits;
  };
  // 32 KiB is in the server's receive queue before the close begins: closing then without
  // reading it would reset the connection and lose the reply.
  const Case cases[] = {
      {"the client's end of the stream ends it", true, {1 << 20, kNever, kNever}},
      {"the quiet limit ends it", false, {1 << 20, 50ms, kNever}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn;
    ASSERT_GE(conn.client, 0);
    ASSERT_TRUE(conn.sendFromClient(32 << 10));
    if (c.clientCloses) {
      ASSERT_EQ(::shutdown(conn.client, SHUT_WR), 0);
    }
    const auto start = Clock::now();
    ASSERT_TRUE(conn.replyAndLinger(c.limits)) << "the socket was never closed";
    if (!c.clientCloses) {
      EXPECT_GE(Clock::now() - start, c.limits.quiet);
    }
    bool reset = false;
    EXPECT_EQ(readAll(conn.client, reset), kReply);
    EXPECT_FALSE(reset);
  }
}

TEST(LingeringClose, AClientThatNeverStopsSendingIsCutOffByTheByteOrTimeLimit) {
  struct Case {
    const char* name;
    LingerLimits limits;
  };
  // The client sends without pause, so the quiet limit never acts. With buffers of 16 KiB the
  // client gets well under the byte limit into them unread: what it sent beyond that, the
  // server read and discarded before it closed.
  constexpr int kBuffers = 16 << 10;
  constexpr std::size_t kByteLimit = 1 << 20;
  constexpr std::size_t kChunk = 16 << 10;
  const Case cases[] = {
      {"byte limit", {kByteLimit, kNever, kNever}},
      {"time limit", {std::size_t(1) << 40, kNever, 200ms}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn(kBuffers);
    ASSERT_GE(conn.client, 0);
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> sent{0};
    std::thread sender([&] {
      const std::string chunk(kChunk, 's');
      while (!stop.load()) {
        const ssize_t n = ::send(conn.client, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n <= 0) break;  // reset by the server's close
        sent += static_cast<std::size_t>(n);
      }
    });
    const auto start = Clock::now();
    const bool closed = conn.replyAndLinger(c.limits);
    const std::size_t sentBeforeTheClose = sent.load();
    stop = true;
    ::shutdown(conn.client, SHUT_RDWR);  // unblocks a send the server no longer drains
    sender.join();
    EXPECT_TRUE(closed) << "the socket was never closed";
    if (c.limits.total != kNever) {
      EXPECT_GE(Clock::now() - start, c.limits.total);
    } else {
      // Discarded up to the limit, not closed at once; and closed there, not later. (The count
      // lags by the send still under way, whose bytes the server may already have read.)
      EXPECT_GE(sentBeforeTheClose + kChunk, kByteLimit);
      EXPECT_LT(sentBeforeTheClose, kByteLimit + 32 * kBuffers);
    }
  }
}

}  // namespace
}  // namespace wstest::server::net
