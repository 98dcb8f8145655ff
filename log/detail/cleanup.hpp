#pragma once
// The clean-up that removes old rotated log files: the walk as a function of its inputs (tests
// call it with a fixed `now`), and the owner that runs it in the background for one file writer.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "log/detail/clock.hpp"
#include "log/detail/fs.hpp"
#include "log/log.hpp"

namespace wstest::log::detail {

// The clean-up walk over the directory of `filename`: removes every entry that is not a
// directory, whose name begins with the last element of `filename`, and whose modification
// time in whole seconds is strictly before `now` minus `maxdays` days. Never removes `live`.
// Returns the error that ended the walk early ("Unable to delete old log ..."), if any. Every
// file-system call goes through `fs`. Once `stop` is set (by another thread) the walk ends
// before its next entry, without an error.
Err deleteOldLog(FileSystem& fs, const std::string& filename, std::int64_t maxdays, FileId live,
                 TimePoint now, const std::atomic<bool>* stop = nullptr);

// One file writer's clean-up: at most one walk at a time, on a thread of its own that lives for
// as long as walks are asked for, and that the owner stops and waits for.
//
// Thread safety: request() and stop() may be called from any thread; the file writer calls
// request() under its startLock, and nothing here takes that lock.
class Cleanup {
 public:
  // What one walk needs, copied, so that the walk never reads the writer's state.
  struct Inputs {
    std::shared_ptr<FileSystem> fs;
    std::string filename;
    std::int64_t maxdays = 0;
    FileId live;
    TimePoint now;
  };

  Cleanup() = default;
  ~Cleanup() { stop(); }
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;

  // Asks for a walk with `inputs`. When none runs, one starts at once; while one runs, one more
  // follows it, with the inputs of the latest request: requests made meanwhile coalesce. Never
  // waits for a walk. After stop(), or when no thread can be made, nothing happens: the old
  // files stay until a later clean-up.
  void request(Inputs inputs);

  // Ends the walk under way before its next entry, drops the walk asked for after it, and
  // returns once the thread has ended. Later requests are dropped.
  void stop();

 private:
  // The thread's loop: walks while walks are asked for, then ends.
  void run();

  std::mutex lock_;
  std::optional<Inputs> next_;  // the walk asked for and not yet begun; guarded by lock_
  bool running_ = false;        // the thread is in run(); guarded by lock_
  bool stopped_ = false;        // guarded by lock_
  std::thread thread_;          // started and joined under lock_, or by stop()
  // Read by the walk between entries; relaxed: it carries no data, only the request to end,
  // and stop() learns that the walk has ended by joining the thread.
  std::atomic<bool> stopping_{false};
};

}  // namespace wstest::log::detail
