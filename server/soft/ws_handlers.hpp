#pragma once
// Module-level values of the two WebSocket handlers (declared in handlers.hpp).

#include <string>
#include <string_view>

#include "server/soft/http_server.hpp"
#include "server/soft/websocket/upgrade.hpp"

namespace wstest::server {

// Every origin passes: the service serves no pages, so each page that connects comes from
// another origin.
bool myCheckOrigin(const RequestHeader& r);

extern const websocket::Upgrader upgrader;

// echo's reply when ./websocket-test.xml cannot be read.
extern const std::string_view innerXMLError;

}  // namespace wstest::server
