#pragma once
// A reply as it goes on the wire: the one serializer of every reply the HTTP layer sends, the
// handlers' and the connection's own refusals alike.

#include <string>

#include "server/soft/http/exchange.hpp"

namespace wstest::server::http {

// What of the request and of the connection a reply's framing follows.
struct Framing {
  unsigned version = 11;  // the request's HTTP version: 10 or 11
  bool head = false;      // the request was HEAD: the body stays out
  bool keepAlive = true;  // the connection reads on after the reply, as the request asks
};

// Appends `reply` to `out` as it goes on the wire: the status line, the reply's fields in their
// order, then those the server adds ("Connection" as the framing says, "Date" unless the reply
// has one, and with a body "Content-Type", sniffed unless the reply has one, and
// "Content-Length"), and the body unless the request was HEAD or the status allows none. Gives
// whether the connection reads on after it: a "Connection: close" of the reply's own ends it.
bool serialize(const Reply& reply, const Framing& framing, std::string& out);

}  // namespace wstest::server::http
