#include "server/soft/websocket/upgrade.hpp"

#include <cstdint>
#include <optional>
#include <span>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include "server/soft/net/send_backlog.hpp"
#include "server/soft/platform/digest.hpp"

namespace wstest::server::websocket {

namespace {

constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string base64(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t left = bytes.size() - i;
    const std::uint32_t group = std::uint32_t{bytes[i]} << 16 |
                                (left > 1 ? std::uint32_t{bytes[i + 1]} << 8 : 0) |
                                (left > 2 ? std::uint32_t{bytes[i + 2]} : 0);
    out += kAlphabet[group >> 18 & 63];
    out += kAlphabet[group >> 12 & 63];
    out += left > 1 ? kAlphabet[group >> 6 & 63] : '=';
    out += left > 2 ? kAlphabet[group & 63] : '=';
  }
  return out;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Answers a refused handshake: `status`, with its reason as a plain-text body.
void refuse(http::Exchange& ex, http::status status) {
  const auto reason = boost::beast::http::obsolete_reason(status);
  std::string body(reason.data(), reason.size());
  body += '\n';
  http::Reply res(status, body);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  ex.reply(res);
}

}  // namespace

bool headerListHasToken(const http::Request& r, std::string_view name, std::string_view token) {
  for (const http::Field& f : r.fields()) {
    if (!boost::beast::iequals(f.name, name)) continue;
    std::string_view list = f.value;
    for (;;) {
      const auto comma = list.find(',');
      if (boost::beast::iequals(trimBlanks(list.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return false;
}

error_code checkHandshake(const http::Request& r, OriginCheck checkOrigin) {
  if (r.methodString() != "GET") return Error::method_not_get;
  if (r.find("Sec-Websocket-Version") != "13") return Error::bad_version;
  if (!headerListHasToken(r, "Connection", "upgrade")) return Error::no_connection_upgrade;
  if (!headerListHasToken(r, "Upgrade", "websocket")) return Error::no_upgrade_websocket;
  if (checkOrigin != nullptr && !checkOrigin(r)) return Error::origin_not_allowed;
  if (r.find("Sec-Websocket-Key").value_or("").empty()) return Error::key_missing;
  return {};
}

http::status refusalStatus(const error_code& reason) {
  if (reason == Error::method_not_get) return http::status::method_not_allowed;
  if (reason == Error::origin_not_allowed) return http::status::forbidden;
  return http::status::bad_request;
}

std::string acceptKey(std::string_view key) {
  std::string input(key);
  input += kGuid;
  const std::optional<platform::Sha1> digest = platform::sha1(input);
  if (!digest) return {};  // only when the system cannot run SHA-1 at all; the client then refuses
  return base64(*digest);
}

std::string switchingProtocolsReply(std::string_view key) {
  return "HTTP/1.1 101 Switching Protocols\r\n"
         "Upgrade: websocket\r\n"
         "Connection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         acceptKey(key) + "\r\n\r\n";
}

result<ConnPtr> Upgrader::upgrade(http::Exchange& ex) const {
  const http::Request& r = ex.request();
  if (const error_code refused = checkHandshake(r, checkOrigin)) {
    refuse(ex, refusalStatus(refused));
    return refused;
  }
  // The key is needed after the request may have gone with the HTTP state.
  const std::string key(*r.find("Sec-Websocket-Key"));

  result<http::TakenConnection> taken = ex.takeOver();
  if (!taken) return taken.error();
  Socket socket = std::move(taken->socket);
  error_code ignored;
  if (!taken->pending.empty()) {
    socket.close(ignored);
    return error_code(Error::data_before_handshake);
  }
  // Most often the socket takes the whole reply at once; what it does not take goes out before
  // anything else the connection sends.
  net::SendBacklog owed;
  if (const error_code failed = owed.sendNow(socket, switchingProtocolsReply(key))) {
    socket.close(ignored);
    return failed;
  }
  return std::make_unique<Conn>(std::move(socket), budget, std::move(owed));
}

}  // namespace wstest::server::websocket
