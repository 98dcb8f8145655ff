#pragma once
// The listen address as written on the command line ("host:port"), turned into the endpoints
// to bind.

#include <string>
#include <string_view>
#include <vector>

#include "server/soft/platform/io.hpp"

namespace wstest::server::http {

struct ListenAddress {
  // To be tried in order until one binds: for every interface, IPv6 (taking IPv4 too) and then
  // IPv4 alone, for a machine without IPv6; otherwise the one address the host names.
  std::vector<tcp::endpoint> candidates;
  bool anyHost = false;  // no host was given: every interface
};

// An empty `addr` is port 80 on every interface, an empty host every interface. The host is
// an IP literal (IPv6 in brackets, "[::1]:80") or a name, of whose addresses the first IPv4
// one is taken, else the first; the port is a number up to 65535 or a service name ("http").
// The failure's text is the one the log shows: "listen tcp: address 80: missing port in
// address", "listen tcp: lookup nosuch.invalid: no such host", ...
TextResult<ListenAddress> resolveListenAddress(std::string_view addr);

// How the log names an endpoint the service listens on: ":port" for every interface,
// "[v6]:port", "v4:port".
std::string endpointText(const tcp::endpoint& ep, bool anyHost);

}  // namespace wstest::server::http
