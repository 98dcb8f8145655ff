#pragma once
// A look into a Logger's queue, for tests that must reach a state (callers parked, Close begun)
// without sleeping. Part of the source tree only, like the rest of detail/.

#include <cstddef>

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

struct LoggerProbe {
  static QueueState queueState(Logger& l);
};

}  // namespace wstest::log::detail
