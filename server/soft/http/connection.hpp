#pragma once
// One client's HTTP/1.x connection: its requests one after the other (pipelined ones too), each
// handed to the root handler through an Exchange, until the client closes, a request is
// malformed, or a handler takes the connection over.

#include "server/soft/http/exchange.hpp"
#include "server/soft/net/receive_budget.hpp"

namespace wstest::server::http {

// Starts serving `socket` and returns; the connection goes on on the socket's executor and ends
// by itself. Called on the thread that runs that executor's io_context: the connection works in
// that thread's buffers. `root` and `budget` outlive it. The bytes of a request still arriving
// are taken from `budget`: a connection whose growth would pass it gets 431, like a head over
// the limit.
void serveConnection(Socket socket, const Handler& root, net::ReceiveBudget& budget);

// The most a request's head may hold, in bytes. Browsers send a few KiB; beyond this the
// request gets 431.
inline constexpr std::uint32_t kHeaderLimit = 64 * 1024;

}  // namespace wstest::server::http
