#pragma once
// The server side of the WebSocket opening handshake (RFC 6455 section 4.2).

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/beast/http/status.hpp>

#include "server/soft/http/exchange.hpp"
#include "server/soft/websocket/conn.hpp"

namespace wstest::server::websocket {

// Upgrade settings. A null CheckOrigin lets every origin pass.
struct Upgrader {
  bool (*CheckOrigin)(const RequestHeader& r) = nullptr;

  // Checks the request, in order: method, version, Connection and Upgrade tokens, origin,
  // key; then takes the connection over and sends the 101 reply. Gives the connection, or the
  // reason of the refusal: a code of websocket::category() for a refused request (already
  // answered with a plain-text error reply), the Exchange's reason when the connection could
  // not be taken over (answered with a 500), or the 101 reply's write error.
  asio::awaitable<std::tuple<error_code, std::optional<Conn>>> Upgrade(Exchange& ex) const;
};

struct Refusal {
  http::status status;
  error_code reason;
};

// The first check of the handshake that `r` fails, without side effects.
std::optional<Refusal> checkHandshake(const RequestHeader& r,
                                      bool (*checkOrigin)(const RequestHeader&));

// True when a comma-separated value of any `name` header line equals `token`, trimmed of
// blanks and compared without regard to case.
bool headerListHasToken(const RequestHeader& r, std::string_view name, std::string_view token);

// base64(SHA-1(key + RFC 6455 GUID)).
std::string acceptKey(std::string_view key);

// The 101 reply for `key`, byte for byte.
std::string switchingProtocolsReply(std::string_view key);

}  // namespace wstest::server::websocket
