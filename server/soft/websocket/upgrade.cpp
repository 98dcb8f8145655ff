#include "server/soft/websocket/upgrade.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include "server/soft/net/send_backlog.hpp"
#include "server/soft/platform/digest.hpp"

namespace wstest::server::websocket {

namespace {

// Fixed by the protocol: the client hashes its key with the same text to check the answer, so
// changing it breaks the handshake.
constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// base64 of a SHA-1 digest: 20 bytes make 28 characters, the last one padding.
constexpr std::size_t kAcceptSize = (std::tuple_size_v<platform::Sha1> + 2) / 3 * 4;

// Writes the base64 of `bytes` at `out`, (size + 2) / 3 * 4 characters.
void base64(std::span<const std::uint8_t> bytes, char* out) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t left = bytes.size() - i;
    const std::uint32_t group = std::uint32_t{bytes[i]} << 16 |
                                (left > 1 ? std::uint32_t{bytes[i + 1]} << 8 : 0) |
                                (left > 2 ? std::uint32_t{bytes[i + 2]} : 0);
    *out++ = kAlphabet[group >> 18 & 63];
    *out++ = kAlphabet[group >> 12 & 63];
    *out++ = left > 1 ? kAlphabet[group >> 6 & 63] : '=';
    *out++ = left > 2 ? kAlphabet[group & 63] : '=';
  }
}

// Writes the accept value for `key` at `out` (kAcceptSize characters) and gives its size: 0 only
// when the system cannot run SHA-1 at all, and the client then refuses the reply. A handshake
// costs no allocation for a key of the usual size (24 characters).
std::size_t writeAcceptKey(std::string_view key, char* out) {
  std::array<char, 128> local;
  std::string large;
  std::string_view input;
  if (key.size() + kGuid.size() <= local.size()) {
    std::memcpy(local.data(), key.data(), key.size());
    std::memcpy(local.data() + key.size(), kGuid.data(), kGuid.size());
    input = std::string_view(local.data(), key.size() + kGuid.size());
  } else {
    large.reserve(key.size() + kGuid.size());
    large.append(key).append(kGuid);
    input = large;
  }
  const std::optional<platform::Sha1> digest = platform::sha1(input);
  if (!digest) return 0;
  base64(*digest, out);
  return kAcceptSize;
}

constexpr std::string_view kReplyHead =
    "HTTP/1.1 101 Switching Protocols\r\n"
    "Upgrade: websocket\r\n"
    "Connection: Upgrade\r\n"
    "Sec-WebSocket-Accept: ";
constexpr std::string_view kReplyEnd = "\r\n\r\n";

// The 101 reply, made where it is sent from.
class SwitchingReply {
 public:
  explicit SwitchingReply(std::string_view key) {
    char* at = bytes_.data();
    std::memcpy(at, kReplyHead.data(), kReplyHead.size());
    at += kReplyHead.size();
    at += writeAcceptKey(key, at);
    std::memcpy(at, kReplyEnd.data(), kReplyEnd.size());
    size_ = static_cast<std::size_t>(at - bytes_.data()) + kReplyEnd.size();
  }
  std::string_view bytes() const { return {bytes_.data(), size_}; }

 private:
  std::array<char, kReplyHead.size() + kAcceptSize + kReplyEnd.size()> bytes_;
  std::size_t size_;
};

// What the checks need of a request's header lines, gathered in one pass over them.
struct HandshakeFields {
  std::optional<std::string_view> version;  // the first Sec-Websocket-Version line's value
  std::optional<std::string_view> key;      // the first Sec-Websocket-Key line's value
  bool connectionUpgrade = false;           // a Connection line lists "upgrade"
  bool upgradeWebsocket = false;            // an Upgrade line lists "websocket"
};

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
  ex.reply(http::Reply::plainText(status, body));
}

// True when `text` equals `lower`, which is in lower case, without regard to the case of ASCII
// letters. Every handshake compares four names and two tokens: a table lookup per letter costs
// as much as the rest of the checks together.
bool equalsLower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != lower[i] &&
        !(c >= 'A' && c <= 'Z' && static_cast<char>(c + ('a' - 'A')) == lower[i])) {
      return false;
    }
  }
  return true;
}

// True when the comma-separated `list` has an element equal to `token` (in lower case),
// trimmed of blanks and compared without regard to case.
bool listHasToken(std::string_view list, std::string_view token) {
  for (;;) {
    const auto comma = list.find(',');
    if (equalsLower(trimBlanks(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

HandshakeFields gather(const http::Request& r) {
  HandshakeFields h;
  for (const http::Field& f : r.fields()) {
    // The names differ in length: one comparison of the letters at most.
    switch (f.name.size()) {
      case 21:
        if (!h.version && equalsLower(f.name, "sec-websocket-version")) h.version = f.value;
        break;
      case 17:
        if (!h.key && equalsLower(f.name, "sec-websocket-key")) h.key = f.value;
        break;
      case 10:
        if (!h.connectionUpgrade && equalsLower(f.name, "connection")) {
          h.connectionUpgrade = listHasToken(f.value, "upgrade");
        }
        break;
      case 7:
        if (!h.upgradeWebsocket && equalsLower(f.name, "upgrade")) {
          h.upgradeWebsocket = listHasToken(f.value, "websocket");
        }
        break;
      default: break;
    }
  }
  return h;
}

error_code check(const http::Request& r, const HandshakeFields& h, OriginCheck checkOrigin) {
  if (r.methodString() != "GET") return Error::method_not_get;
  if (r.version() < 11) return Error::not_http11;
  if (h.version != "13") return Error::bad_version;
  if (!h.connectionUpgrade) return Error::no_connection_upgrade;
  if (!h.upgradeWebsocket) return Error::no_upgrade_websocket;
  if (checkOrigin != nullptr && !checkOrigin(r)) return Error::origin_not_allowed;
  if (h.key.value_or("").empty()) return Error::key_missing;
  return {};
}

}  // namespace

error_code checkHandshake(const http::Request& r, OriginCheck checkOrigin) {
  return check(r, gather(r), checkOrigin);
}

// 405 for the method, 403 for the origin, 400 for the rest.
http::status refusalStatus(const error_code& reason) {
  if (reason == Error::method_not_get) return http::status::method_not_allowed;
  if (reason == Error::origin_not_allowed) return http::status::forbidden;
  return http::status::bad_request;
}

std::string acceptKey(std::string_view key) {
  std::array<char, kAcceptSize> text;
  return std::string(text.data(), writeAcceptKey(key, text.data()));
}

std::string switchingProtocolsReply(std::string_view key) {
  return std::string(SwitchingReply(key).bytes());
}

result<ConnPtr> Upgrader::upgrade(http::Exchange& ex) const {
  const http::Request& r = ex.request();
  const HandshakeFields fields = gather(r);
  if (const error_code refused = check(r, fields, checkOrigin)) {
    refuse(ex, refusalStatus(refused));
    return refused;
  }
  // Made while the key is in hand: the request goes with the HTTP state.
  const SwitchingReply reply(*fields.key);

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
  if (const error_code failed = owed.sendNow(socket, reply.bytes())) {
    socket.close(ignored);
    return failed;
  }
  return std::make_unique<Conn>(std::move(socket), budget, std::move(owed));
}

}  // namespace wstest::server::websocket
