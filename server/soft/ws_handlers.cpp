// placeholder until the WebSocket layer lands
#include "server/soft/handlers.hpp"

namespace wstest::server {
asio::awaitable<void> wsGetUserInfo(Exchange&) { co_return; }
asio::awaitable<void> echo(Exchange&) { co_return; }
}  // namespace wstest::server
