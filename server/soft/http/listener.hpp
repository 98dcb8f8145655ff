#pragma once
// The HTTP server: listening on an address, and accepting its connections on the io threads.

#include <string_view>

#include "server/soft/http/exchange.hpp"
#include "server/soft/net/receive_budget.hpp"
#include "server/soft/platform/io.hpp"

namespace wstest::server::http {

struct ServeOptions {
  // How many threads serve, each with an io_context and a descriptor of the listening socket
  // of its own; 0 for the default, one per two cores and one at least.
  unsigned ioThreads = 0;
  // Serving ends at the user's request to stop (platform::StopRequests): Ctrl-C and the like.
  bool stopOnRequest = false;
};

// Listens on `addr` (see resolveListenAddress) and runs `root` for every request, until the
// user asks to stop (the result is the request's number, for platform::endByStopRequest) or
// listening or accepting fails for good (the failure's text, as the log shows it). Connections
// still open then are dropped. The bytes of requests still arriving are taken from `budget`.
TextResult<int> listenAndServe(std::string_view addr, const Handler& root,
                               net::ReceiveBudget& budget, const ServeOptions& options);

}  // namespace wstest::server::http
