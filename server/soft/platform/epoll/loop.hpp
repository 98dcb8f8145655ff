#pragma once
// The service's own event loop on Linux: one per io thread, with an epoll instance of its own.
// Each descriptor is registered once, edge-triggered (a listening one level-triggered, see
// loop.cpp), at its first wait, and the loop keeps what the system reported of it: a wait on a
// socket that the service knows empty (a receive has just said so, see readiness.hpp) is
// queued with no call at all, and any byte that comes after makes a new edge, which the next
// epoll_wait reports. Handlers run one after the other, never while the reported events are
// being sorted, so that a handler that closes a descriptor never leaves an event behind for it.
//
// Its objects (this file, socket.hpp, timer.hpp) take the names and members that the layers use
// of the portable loop's, so that the code above reads alike on both (io.hpp).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/system/error_code.hpp>

#include "server/soft/platform/ready_handler.hpp"

namespace wstest::server::platform {

class EventLoop;
class Descriptor;
class Timer;
struct Registration;  // epoll/registration.hpp

// Where an object's work runs: its loop.
class LoopExecutor {
 public:
  explicit LoopExecutor(EventLoop& loop) noexcept : loop_(&loop) {}
  EventLoop& context() const noexcept { return *loop_; }
  bool running_in_this_thread() const noexcept;
  friend bool operator==(const LoopExecutor&, const LoopExecutor&) = default;

 private:
  EventLoop* loop_;
};

class EventLoop {
 public:
  using executor_type = LoopExecutor;
  using error_code = boost::system::error_code;

  EventLoop();
  // Whatever still waits is deleted, never run: what it owns (connections and their sockets)
  // goes with it. Every socket and timer of the loop must end before it or with it.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  executor_type get_executor() noexcept { return executor_type(*this); }

  // Runs handlers until stop() or until nothing is left to wait for (no wait, timer, posted
  // handler or WorkGuard). Called by one thread at a time.
  void run();
  // The same, for at most `limit`.
  void run_for(std::chrono::steady_clock::duration limit);
  // Runs what is ready, and what becomes ready meanwhile, without waiting: the count run.
  std::size_t poll();
  // From any thread: run() returns as soon as the handler in hand has, and at once ever after.
  void stop();
  bool stopped() const noexcept { return stopped_.load(std::memory_order_acquire); }

  // ---- The loop's side of its descriptors, timers and posts, for the platform layer.

  // Calls `handler` when the descriptor may have something to read (or has failed).
  // `knownEmpty`: the caller has found it empty and the loop has not waited for events since.
  void awaitReadable(Descriptor& d, bool knownEmpty, std::unique_ptr<ReadyHandler> handler);
  // Calls `handler` when the descriptor may take more to send; the caller has just found it
  // full.
  void awaitWritable(Descriptor& d, std::unique_ptr<ReadyHandler> handler);
  // Gives `d` the descriptor `fd` of the service's own accept: no other descriptor shares its
  // socket, so that its close alone takes it out of the epoll set.
  void adoptAccepted(Descriptor& d, int fd);

  // Runs `handler` with `ec` at its turn, after the handlers queued before it. On the loop's
  // thread, or before the loop runs.
  void enqueue(std::unique_ptr<ReadyHandler> handler, const error_code& ec = {});
  // The same from any thread.
  void post(std::unique_ptr<ReadyHandler> handler);

  // What Descriptor and Timer tell the loop.
  void release(Registration& r);  // the descriptor closes: its waits end, aborted
  void arm(Timer& t);             // t has a deadline and a handler
  void disarm(Timer& t);          // t's handler has left it (expired or cancelled)
  void holdWork() noexcept { guards_.fetch_add(1, std::memory_order_relaxed); }
  void dropWork();

 private:
  struct Due {
    ReadyHandler* handler;
    error_code ec;
  };

  void runUntil(std::chrono::steady_clock::time_point end);
  std::size_t runDue();
  bool outOfWork() const;
  int timeoutUntil(std::chrono::steady_clock::time_point end) const;
  void wait(int timeout);
  void expireTimers(std::chrono::steady_clock::time_point now);
  void takeRemote();
  void wake();
  void enlist(Registration& r);
  // Out of the epoll set and the loop's list; the next wait on it registers it again.
  void withdraw(Registration& r);
  void unlist(Registration& r);
  void park(ReadyHandler*& slot, std::unique_ptr<ReadyHandler> handler);
  void abandonAll();

  // Timers by deadline, earliest first: a binary heap whose entries know their place.
  void heapUp(std::size_t at);
  void heapDown(std::size_t at);
  void heapPlace(std::size_t at, Timer* t);

  int epoll_ = -1;
  int wake_ = -1;             // an eventfd, written to wake the loop from another thread
  std::vector<Due> due_;      // handlers to run, in order
  std::vector<Due> running_;  // the batch being run
  std::size_t work_ = 0;      // handlers the loop holds: parked, queued or running
  std::vector<Timer*> timers_;
  Registration* registered_ = nullptr;  // the descriptors in the epoll set, for the end
  std::atomic<bool> stopped_{false};
  std::atomic<std::size_t> guards_{0};

  std::mutex remoteLock_;  // guards remote_
  std::vector<ReadyHandler*> remote_;
  std::atomic<std::size_t> remoteCount_{0};
};

// Keeps its loop's run() going while it lives, with nothing else to wait for.
class WorkGuard {
 public:
  explicit WorkGuard(const LoopExecutor& ex) : loop_(&ex.context()) { loop_->holdWork(); }
  ~WorkGuard() { loop_->dropWork(); }
  WorkGuard(const WorkGuard&) = delete;
  WorkGuard& operator=(const WorkGuard&) = delete;

 private:
  EventLoop* loop_;
};

// Runs `f()` on `ex`'s loop, from any thread, after what is queued there already.
template <typename F>
void post(const LoopExecutor& ex, F&& f) {
  struct Posted final : ReadyHandler {
    explicit Posted(F&& g) : fn(std::forward<F>(g)) {}
    void ready(const boost::system::error_code&) override { fn(); }
    std::decay_t<F> fn;
  };
  auto posted = std::make_unique<Posted>(std::forward<F>(f));
  if (ex.running_in_this_thread()) {
    ex.context().enqueue(std::move(posted));
  } else {
    ex.context().post(std::move(posted));
  }
}

}  // namespace wstest::server::platform
