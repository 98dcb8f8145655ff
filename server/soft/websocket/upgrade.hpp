#pragma once
// The server side of the WebSocket opening handshake (RFC 6455 section 4.2).

#include <string>
#include <string_view>

#include "server/soft/http/exchange.hpp"
#include "server/soft/net/receive_budget.hpp"
#include "server/soft/websocket/conn.hpp"

namespace wstest::server::websocket {

using OriginCheck = bool (*)(const http::Request& r);

// Upgrade settings.
struct Upgrader {
  // What the messages of every upgraded connection take their bytes from; outlives them.
  net::ReceiveBudget& budget;
  // A null check lets every origin pass.
  OriginCheck checkOrigin = nullptr;

  // Checks the request (checkHandshake), then takes the connection over and sends the 101
  // reply, the part the socket does not take at once by the Conn before all else. Gives the
  // connection, or why not: a code of websocket::category() for a refused request (already
  // answered with a plain-text error reply, refusalStatus), an http::Error when the exchange
  // cannot be taken over (the handler replied already), or the 101 reply's send error.
  result<ConnPtr> upgrade(http::Exchange& ex) const;
};

// The first check of the handshake that `r` fails, in order: method, HTTP/1.1 or later,
// WebSocket version, Connection and Upgrade tokens, origin, key; no error when it passes them
// all. Without side effects.
error_code checkHandshake(const http::Request& r, OriginCheck checkOrigin);

// The status of the reply that refuses a handshake for `reason`.
http::status refusalStatus(const error_code& reason);

// base64(SHA-1(key + RFC 6455 GUID)).
std::string acceptKey(std::string_view key);

// The 101 reply for `key`, byte for byte.
std::string switchingProtocolsReply(std::string_view key);

}  // namespace wstest::server::websocket
