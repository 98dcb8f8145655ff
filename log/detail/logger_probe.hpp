#pragma once
// A look into a Logger's queue, for tests that must reach a state (callers parked, Close begun)
// without sleeping. Part of the source tree only, like the rest of detail/.

#include "log/detail/handoff_queue.hpp"
#include "log/log.hpp"

namespace wstest::log::detail {

struct LoggerProbe {
  static QueueState queueState(Logger& l);
};

}  // namespace wstest::log::detail
