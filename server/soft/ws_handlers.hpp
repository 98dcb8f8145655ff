#pragma once
// The three request handlers of ws_server, and the upgrade settings its two WebSocket
// handlers share.

#include "server/soft/http/exchange.hpp"
#include "server/soft/websocket/upgrade.hpp"

namespace wstest::server {

asio::awaitable<void> getUserInfo(Exchange& ex);    // "/GetUserInfo"
asio::awaitable<void> wsGetUserInfo(Exchange& ex);  // "/WSGetUserInfo"
asio::awaitable<void> echo(Exchange& ex);           // "/echo" and "/"

// Every origin passes: the service serves no pages, so each page that connects comes from
// another origin.
bool myCheckOrigin(const RequestHeader& r);

extern const websocket::Upgrader upgrader;

}  // namespace wstest::server
