// The listen address in-process: what each written form resolves to, and the text of each way it
// can be wrong, as the log and standard error show it.

#include "server/soft/http/listen_address.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace wstest::server::http {
namespace {

// "[::]:80 0.0.0.0:80 (any)": the candidates in order, and whether every interface is meant.
std::string describe(const ListenAddress& a) {
  std::string out;
  for (const tcp::endpoint& ep : a.candidates) {
    if (!out.empty()) out += ' ';
    out += ep.address().is_v6() ? "[" + ep.address().to_string() + "]" : ep.address().to_string();
    out += ':' + std::to_string(ep.port());
  }
  return a.anyHost ? out + " (any)" : out;
}

TEST(ListenAddress, EachWrittenFormResolvesOrSaysWhyNot) {
  struct Case {
    std::string addr;
    std::optional<std::string> resolved;  // describe() of the result
    std::string failure;                  // when it does not resolve
  };
  const std::vector<Case> cases = {
      // Every interface: IPv6 first (taking IPv4 too), then IPv4 alone.
      {"", "[::]:80 0.0.0.0:80 (any)", ""},
      {":30318", "[::]:30318 0.0.0.0:30318 (any)", ""},
      {"127.0.0.1:8080", "127.0.0.1:8080", ""},
      {"[::1]:8080", "[::1]:8080", ""},
      // A name: its first IPv4 address.
      {"localhost:65535", "127.0.0.1:65535", ""},
      // A service name for the port (from the system's services list), and leading zeros.
      {":http", "[::]:80 0.0.0.0:80 (any)", ""},
      {"127.0.0.1:00080", "127.0.0.1:80", ""},
      {"127.0.0.1", std::nullopt, "listen tcp: address 127.0.0.1: missing port in address"},
      {"[::1]", std::nullopt, "listen tcp: address [::1]: missing port in address"},
      {"[::1:80", std::nullopt, "listen tcp: address [::1:80: missing ']' in address"},
      {"::1:80", std::nullopt, "listen tcp: address ::1:80: too many colons in address"},
      {"[::1]x:80", std::nullopt, "listen tcp: address [::1]x:80: too many colons in address"},
      {"a:b:80", std::nullopt, "listen tcp: address a:b:80: too many colons in address"},
      {"127.0.0.1:", std::nullopt, "listen tcp: address 127.0.0.1:: invalid port"},
      {"127.0.0.1:65536", std::nullopt, "listen tcp: address 127.0.0.1:65536: invalid port"},
      {"127.0.0.1:000080", std::nullopt, "listen tcp: address 127.0.0.1:000080: invalid port"},
      {"127.0.0.1:-1", std::nullopt, "listen tcp: address 127.0.0.1:-1: invalid port"},
      {":no-such-service", std::nullopt, "listen tcp: address :no-such-service: invalid port"},
      // The reserved top-level domain no resolver may answer for.
      {"nosuch.invalid:80", std::nullopt, "listen tcp: lookup nosuch.invalid: no such host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("-addr \"" + c.addr + "\"");
    const TextResult<ListenAddress> got = resolveListenAddress(c.addr);
    if (c.resolved) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(describe(*got), *c.resolved);
    } else {
      ASSERT_FALSE(got) << describe(*got);
      EXPECT_EQ(got.error().text(), c.failure);
    }
  }
}

TEST(ListenAddress, EndpointTextAsTheLogNamesIt) {
  const auto v4 = asio::ip::make_address("127.0.0.1");
  const auto v6 = asio::ip::make_address("::1");
  EXPECT_EQ(endpointText(tcp::endpoint(v4, 30318), false), "127.0.0.1:30318");
  EXPECT_EQ(endpointText(tcp::endpoint(v6, 30318), false), "[::1]:30318");
  // Every interface is named by its port alone, whichever family took it.
  EXPECT_EQ(endpointText(tcp::endpoint(tcp::v6(), 80), true), ":80");
  EXPECT_EQ(endpointText(tcp::endpoint(tcp::v4(), 80), true), ":80");
}

}  // namespace
}  // namespace wstest::server::http
