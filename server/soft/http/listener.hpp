#pragma once
// The HTTP server: listening on an address, and accepting its connections on the io threads.

#include <string_view>
#include <vector>

#include "server/soft/http/exchange.hpp"
#include "server/soft/net/io.hpp"

namespace wstest::server::http {

struct ServeOptions {
  // How many threads serve, each with an io_context and a descriptor of the listening socket
  // of its own; 0 for the default, one per two cores and one at least.
  unsigned ioThreads = 0;
  // Serving ends when one of these signals arrives.
  std::vector<int> stopSignals;
};

// Listens on `addr` (see resolveListenAddress) and runs `root` for every request, until one of
// the stop signals arrives (the result is that signal) or listening or accepting fails for good
// (the failure's text, as the log shows it). Connections still open then are dropped.
TextResult<int> listenAndServe(std::string_view addr, const Handler& root,
                               const ServeOptions& options);

}  // namespace wstest::server::http
