#pragma once
// One client's HTTP/1.1 connection: its requests one after the other, each handed to the root
// handler through an Exchange, until the client closes, a request is malformed, or a handler
// takes the connection over.

#include "server/soft/http/exchange.hpp"

namespace wstest::server::http {

asio::awaitable<void> serveConnection(tcp::socket socket, const Handler& root);

}  // namespace wstest::server::http
