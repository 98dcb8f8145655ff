#pragma once
// A timer of the own loop (loop.hpp): one wait at a time for a deadline on the steady clock.
// The loop keeps its armed timers by deadline and sleeps until the earliest, so that arming,
// moving or cancelling one costs no system call.

#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include "server/soft/platform/epoll/loop.hpp"

namespace wstest::server::platform {

class Timer {
 public:
  using clock_type = std::chrono::steady_clock;
  using time_point = clock_type::time_point;
  using duration = clock_type::duration;

  explicit Timer(const LoopExecutor& ex) noexcept : loop_(&ex.context()) {}
  ~Timer() { cancel(); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // A new deadline; a wait in progress ends, aborted. The count of waits so ended.
  std::size_t expires_at(time_point at) {
    const std::size_t ended = cancel();
    deadline_ = at;
    return ended;
  }
  std::size_t expires_after(duration d) { return expires_at(clock_type::now() + d); }
  time_point expiry() const noexcept { return deadline_; }

  // Calls `handler(error_code)` at the deadline, or with operation_aborted when the wait is
  // cancelled first (cancel, expires_at, the timer's end).
  template <typename Handler>
  void async_wait(Handler&& handler) {
    struct Waiting final : ReadyHandler {
      explicit Waiting(Handler&& h) : fn(std::forward<Handler>(h)) {}
      void ready(const boost::system::error_code& ec) override { fn(ec); }
      std::decay_t<Handler> fn;
    };
    cancel();
    waiting_ = std::make_unique<Waiting>(std::forward<Handler>(handler));
    loop_->arm(*this);
  }

  // Ends the wait in progress, aborted: its handler runs at its turn. The count so ended.
  std::size_t cancel() {
    if (!waiting_) return 0;
    loop_->disarm(*this);
    loop_->enqueue(std::move(waiting_), boost::asio::error::operation_aborted);
    return 1;
  }

 private:
  friend class EventLoop;
  static constexpr std::size_t kUnarmed = std::numeric_limits<std::size_t>::max();

  EventLoop* loop_;
  time_point deadline_{};
  std::unique_ptr<ReadyHandler> waiting_;
  std::size_t slot_ = kUnarmed;  // its place among the loop's armed timers
};

}  // namespace wstest::server::platform
