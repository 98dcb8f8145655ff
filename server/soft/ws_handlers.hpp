#pragma once
// The three request handlers of ws_server, and the origin test of its WebSocket upgrades.
// Each takes what it needs from the entry point, which owns it and binds it into the route.

#include <string>

#include "server/soft/http/exchange.hpp"
#include "server/soft/websocket/upgrade.hpp"

namespace wstest::server {

// "/GetUserInfo": `testUserId` as the body of a plain HTTP reply that a page of any origin may
// read; a browser's preflight for it (OPTIONS with Access-Control-Request-Method) gets the
// permission instead: every method and header asked for, from any origin.
void getUserInfo(http::Exchange& ex, const std::string& testUserId);

// "/WSGetUserInfo": one message in, `testUserId` back as one message of the same type.
void wsGetUserInfo(http::Exchange& ex, const websocket::Upgrader& upgrader,
                   const std::string& testUserId);

// "/echo" and "/": one message in, the test data back as one message of the same type.
void echo(http::Exchange& ex, const websocket::Upgrader& upgrader);

// Every origin passes: the service serves no pages, so each page that connects comes from
// another origin.
bool myCheckOrigin(const http::Request& r);

}  // namespace wstest::server
