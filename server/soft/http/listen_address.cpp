#include "server/soft/http/listen_address.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include <boost/asio/io_context.hpp>

namespace wstest::server::http {
namespace {

struct HostPort {
  std::string host;  // without brackets; empty for every interface
  std::string port;  // as written: digits or a service name
};

// Splits at the last colon. The host is what stands before it, and must hold no colon unless
// it is written in brackets, in which case the closing bracket must be followed by the colon.
// So "host:80", ":80" and "[::1]:80" split; "80" lacks its port, "[::1]" and "[::1" their port
// or bracket, "::1:80" and "[::1]x:80" have a colon too many.
TextResult<HostPort> splitHostPort(std::string_view addr) {
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return failure("missing port in address");
  HostPort out;
  if (!addr.empty() && addr.front() == '[') {
    const std::size_t close = addr.find(']');
    if (close == std::string_view::npos) return failure("missing ']' in address");
    if (close + 1 != colon) {
      return failure(close + 1 == addr.size() ? "missing port in address"
                                              : "too many colons in address");
    }
    out.host = std::string(addr.substr(1, close - 1));
  } else {
    out.host = std::string(addr.substr(0, colon));
    if (out.host.find(':') != std::string::npos) return failure("too many colons in address");
  }
  out.port = std::string(addr.substr(colon + 1));
  return out;
}

bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A port written as 1 to 5 digits, at most 65535, or a service name such as "http".
std::optional<std::uint16_t> parsePort(std::string_view port, asio::io_context& ioc) {
  if (port.empty()) return std::nullopt;
  if (allDigits(port)) {
    if (port.size() > 5) return std::nullopt;
    const unsigned long v = std::stoul(std::string(port));
    if (v > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(v);
  }
  tcp::resolver resolver(ioc);
  error_code ec;
  const auto results = resolver.resolve("", port, tcp::resolver::passive, ec);
  if (ec || results.empty()) return std::nullopt;
  return results.begin()->endpoint().port();
}

}  // namespace

TextResult<ListenAddress> resolveListenAddress(std::string_view addrText) {
  const std::string addr = addrText.empty() ? std::string(":80") : std::string(addrText);
  const auto hostPort = splitHostPort(addr);
  if (!hostPort) return failure("listen tcp: address " + addr + ": " + hostPort.error().text());
  const auto& [host, portText] = *hostPort;

  asio::io_context ioc;  // for the resolver alone
  const std::optional<std::uint16_t> port = parsePort(portText, ioc);
  if (!port) return failure("listen tcp: address " + addr + ": invalid port");

  ListenAddress out;
  out.anyHost = host.empty();
  if (out.anyHost) {
    out.candidates = {tcp::endpoint(tcp::v6(), *port), tcp::endpoint(tcp::v4(), *port)};
    return out;
  }
  error_code ec;
  const auto literal = asio::ip::make_address(host, ec);
  if (!ec) {
    out.candidates = {tcp::endpoint(literal, *port)};
    return out;
  }
  tcp::resolver resolver(ioc);
  const auto results = resolver.resolve(host, "", ec);
  if (ec || results.empty()) {
    const bool noHost = ec == asio::error::host_not_found ||
                        ec == asio::error::host_not_found_try_again || ec == asio::error::no_data ||
                        results.empty();
    return failure("listen tcp: lookup " + host + ": " + (noHost ? "no such host" : ec.message()));
  }
  tcp::endpoint chosen = results.begin()->endpoint();
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) {
      chosen = r.endpoint();
      break;
    }
  }
  chosen.port(*port);
  out.candidates = {chosen};
  return out;
}

std::string endpointText(const tcp::endpoint& ep, bool anyHost) {
  const std::string port = std::to_string(ep.port());
  if (anyHost) return ":" + port;
  std::string text;
  if (ep.address().is_v6()) {
    text += '[';
    text += ep.address().to_string();
    text += ']';
  } else {
    text += ep.address().to_string();
  }
  text += ':';
  text += port;
  return text;
}

}  // namespace wstest::server::http
