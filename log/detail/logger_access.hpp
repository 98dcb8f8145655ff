#pragma once
// The way of the library's own sources and of its tests to a Logger's steps beneath its
// methods: the adapters' NewLoggers keep the output they made, the tests give writerMsg a chain
// of frames of their own and look into the queue to reach a state (callers parked, Close begun)
// without sleeping. Part of the source tree only, like the rest of detail/ that the public
// headers do not include.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "log/log.hpp"

namespace wstest::log::detail {

// What a logger's callers are doing at one moment.
struct QueueState {
  int parkedProducers = 0;      // parked for their line (capacity 0) or for room
  bool consumerParked = false;  // the dispatcher waits for records or the stop signal
  bool writing = false;         // at capacity 0: someone holds the writer role
  bool stopping = false;        // Close has begun: no record is accepted any more
  bool stopTaken = false;       // the dispatcher has taken the stop signal
  std::size_t queued = 0;       // in a buffered queue, not yet taken by the dispatcher
};

struct LoggerAccess {
  static void keep(Logger& l, std::string_view adapter, std::unique_ptr<LoggerInterface> out) {
    l.keep(adapter, std::move(out));
  }
  static void writerMsg(Logger& l, std::int32_t skip, std::int32_t level, std::string_view msg,
                        const CallChain& chain) {
    l.writerMsg(skip, level, msg, chain);
  }
  static QueueState queueState(Logger& l);
};

// What every NewLogger does (log.cpp): makes a logger whose queue holds `bufLen` records, lists
// it unless a listed one has the adapter name `mode`, and only then has `configure` give it its
// output, so that it stays listed when the output refuses its configuration; that ends the
// process through Fatal.
void listAndConfigure(std::int64_t bufLen, std::string_view mode,
                      const std::function<Err(Logger&)>& configure);

}  // namespace wstest::log::detail
