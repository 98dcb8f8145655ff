// The send with its backlog and the budget share, in-process. The backlog over a local socket
// pair whose sending side holds little, so that the socket takes only part of what is sent:
// what it does not take must reach the client afterwards, whole and in order, whether the
// backlog copied it or took over the string it lies in.

#include "server/soft/net/send_backlog.hpp"

#include <array>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "server/soft/net/receive_budget.hpp"
#include "server/soft/platform/sockets.hpp"

namespace wstest::server::net {
namespace {

// A stream socket pair: the server end as the service's socket, with a small send buffer, and the
// client end as a descriptor.
struct Pair {
  IoContext ioc;
  Socket server{ioc};
  int client = -1;

  Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    const int small = 4096;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    server.assign(tcp::v4(), fds[0]);
    client = fds[1];
    // A byte the backlog loses fails the test rather than leaving the client waiting for it.
    const timeval limit{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~Pair() {
    if (client >= 0) ::close(client);
  }

  // Fills the socket until it takes nothing more: the bytes sent.
  std::string fill() {
    std::string sent;
    const std::string chunk(1024, 'f');
    const std::array<asio::const_buffer, 1> piece{asio::buffer(chunk)};
    for (;;) {
      const result<std::size_t> n = platform::sendNow(server, piece);
      if (!n) return sent;
      sent.append(chunk, 0, *n);
    }
  }

  // Drains `backlog` while the client reads `expected` bytes; what the client received, and
  // whether the drain ended without an error.
  std::string drainAndReceive(SendBacklog& backlog, std::size_t expected, bool& ok) {
    std::string got;
    std::thread reader([&] {
      char buf[8192];
      while (got.size() < expected) {
        const ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) return;
        got.append(buf, static_cast<std::size_t>(n));
      }
    });
    ok = false;
    backlog.drain(server, [&](const error_code& ec) { ok = !ec; });
    ioc.run();
    reader.join();
    return got;
  }
};

std::string pattern(std::size_t size, char seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + i % 23);
  return s;
}

TEST(SendBacklog, WhatTheSocketDoesNotTakeIsWrittenAfterwardsInOrder) {
  // The three ways a connection sends: one piece copied (an HTTP reply), one string taken over
  // (the 101 reply, control frames), and pieces partly in a string taken over and partly in
  // one that is copied (a message's payload and its frames' headers).
  enum class Way { copied, owned, mixed };
  for (const Way way : {Way::copied, Way::owned, Way::mixed}) {
    SCOPED_TRACE(static_cast<int>(way));
    Pair p;
    ASSERT_GE(p.client, 0);
    SendBacklog backlog;
    std::string expected;
    error_code failed;
    if (way == Way::copied) {
      const std::string reply = pattern(256 * 1024, 'a');
      expected = reply;
      failed = backlog.sendNow(p.server, std::string_view(reply));
    } else if (way == Way::owned) {
      std::string bytes = pattern(256 * 1024, 'b');
      expected = bytes;
      failed = backlog.sendNow(p.server, std::move(bytes));
    } else {
      std::string message = pattern(256 * 1024, 'c');
      const std::string headers = "H1H2";
      const std::vector<asio::const_buffer> pieces = {
          asio::buffer(headers.data(), 2), asio::buffer(message.data(), 100 * 1024),
          asio::buffer(headers.data() + 2, 2),
          asio::buffer(message.data() + 100 * 1024, 156 * 1024)};
      expected = "H1" + message.substr(0, 100 * 1024) + "H2" + message.substr(100 * 1024);
      failed = backlog.sendNow(p.server, pieces, std::move(message));
    }
    ASSERT_FALSE(failed);
    ASSERT_FALSE(backlog.empty()) << "the socket took it all at once: the test shows nothing";
    bool ok = false;
    EXPECT_EQ(p.drainAndReceive(backlog, expected.size(), ok), expected);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(backlog.empty());
  }
}

TEST(SendBacklog, AShortStringTakenOverKeepsItsBytes) {
  // A string short enough to hold its bytes in itself moves them when it is taken over.
  Pair p;
  ASSERT_GE(p.client, 0);
  const std::string before = p.fill();
  SendBacklog backlog;
  ASSERT_FALSE(backlog.sendNow(p.server, std::string("pong")));
  ASSERT_FALSE(backlog.empty());
  bool ok = false;
  EXPECT_EQ(p.drainAndReceive(backlog, before.size() + 4, ok), before + "pong");
  EXPECT_TRUE(ok);
}

TEST(SendBacklog, BytesSentWhileEarlierOnesAreOwedGoAfterThem) {
  Pair p;
  ASSERT_GE(p.client, 0);
  const std::string first = pattern(64 * 1024, 'd');
  const std::string second = pattern(64 * 1024, 'e');
  SendBacklog backlog;
  ASSERT_FALSE(backlog.sendNow(p.server, std::string_view(first)));
  ASSERT_FALSE(backlog.empty());
  ASSERT_FALSE(backlog.sendNow(p.server, std::string(second)));
  bool ok = false;
  EXPECT_EQ(p.drainAndReceive(backlog, first.size() + second.size(), ok), first + second);
  EXPECT_TRUE(ok);
}

TEST(SendBacklog, NothingIsKeptForAClientThatWentAway) {
  Pair p;
  ASSERT_GE(p.client, 0);
  ::close(p.client);
  p.client = -1;
  SendBacklog backlog;
  EXPECT_TRUE(backlog.sendNow(p.server, std::string_view("HTTP/1.1 200 OK\r\n\r\n")));
  EXPECT_TRUE(backlog.empty());
  bool called = false;
  backlog.drain(p.server, [&](const error_code& ec) { called = !ec; });
  EXPECT_TRUE(called) << "an empty backlog completes at once";
}

TEST(BudgetShare, TakesWhatItLacksGivesBackWhatItNoLongerNeedsAndAllWhenItEnds) {
  ReceiveBudget budget(100);
  {
    BudgetShare a(budget);
    BudgetShare b(budget);
    EXPECT_TRUE(a.resize(60));
    EXPECT_FALSE(b.resize(50)) << "only 40 are left";
    EXPECT_TRUE(b.resize(40));
    EXPECT_TRUE(a.resize(30));  // gives back 30
    EXPECT_TRUE(b.resize(70));
    EXPECT_FALSE(b.resize(71));
  }
  EXPECT_TRUE(budget.take(100)) << "the shares gave back all they held when they ended";
}

}  // namespace
}  // namespace wstest::server::net
