#include "server/soft/platform/epoll/loop.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <system_error>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/error.hpp>

#include "server/soft/platform/epoll/registration.hpp"
#include "server/soft/platform/epoll/socket.hpp"
#include "server/soft/platform/epoll/timer.hpp"

namespace wstest::server::platform {
namespace {

using Clock = std::chrono::steady_clock;
using error_code = boost::system::error_code;

thread_local EventLoop* tRunning = nullptr;  // the loop this thread runs, if any

// Events taken from the system at once; more wait for the next call.
constexpr int kBatch = 128;

// What every descriptor is registered for at first: input, the end of the peer's side, and
// (always reported) errors and hang-ups. Room to send is added once a send has found none,
// since a socket is writable at once and that edge would wake the loop for nothing.
constexpr std::uint32_t kInput = EPOLLIN | EPOLLRDHUP | EPOLLET;
// A listening socket's descriptor, of which every io thread holds one: a new connection wakes
// one loop that waits, not every loop, each of which would try the accept and all but one find
// nothing. Level-triggered, so that a loop accepts one connection a report and asks the system
// again rather than accept until none is left: where connections are few among many loops,
// that last accept found none for three connections in four. A connection still waiting is
// reported at the next wait.
constexpr std::uint32_t kListening = EPOLLIN | EPOLLEXCLUSIVE;

error_code lastError() { return {errno, boost::system::system_category()}; }

}  // namespace

bool LoopExecutor::running_in_this_thread() const noexcept { return tRunning == loop_; }

EventLoop::EventLoop() {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ >= 0) wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Edge-triggered, and never read: every write to the counter makes an edge of its own.
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLET;
  ev.data.ptr = nullptr;  // what tells the wake-up from a descriptor
  if (epoll_ < 0 || wake_ < 0 || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev) != 0) {
    const int failed = errno;
    if (wake_ >= 0) ::close(wake_);
    if (epoll_ >= 0) ::close(epoll_);
    throw std::system_error(failed, std::system_category(), "event loop");
  }
}

EventLoop::~EventLoop() {
  stopped_.store(true, std::memory_order_release);
  abandonAll();
  ::close(wake_);
  ::close(epoll_);
}

// Deletes every handler the loop still holds. Deleting one may close sockets, end timers or
// post, which hands the loop more to delete: until nothing is left.
void EventLoop::abandonAll() {
  EventLoop* const outer = std::exchange(tRunning, this);  // what they post stays here
  for (;;) {
    for (Registration* r = registered_; r != nullptr; r = r->next) {
      if (r->reader != nullptr) due_.push_back({std::exchange(r->reader, nullptr), {}});
      if (r->writer != nullptr) due_.push_back({std::exchange(r->writer, nullptr), {}});
    }
    for (Timer* t : timers_) {
      t->slot_ = Timer::kUnarmed;
      due_.push_back({t->waiting_.release(), {}});
    }
    timers_.clear();
    takeRemote();
    if (due_.empty()) break;
    std::vector<Due> batch;
    batch.swap(due_);
    for (const Due& d : batch) delete d.handler;
  }
  work_ = 0;
  tRunning = outer;
}

void EventLoop::run() { runUntil(Clock::time_point::max()); }

void EventLoop::run_for(Clock::duration limit) { runUntil(Clock::now() + limit); }

void EventLoop::runUntil(Clock::time_point end) {
  EventLoop* const outer = std::exchange(tRunning, this);
  while (!stopped()) {
    runDue();
    if (stopped()) break;
    if (outOfWork()) {
      stopped_.store(true, std::memory_order_release);
      break;
    }
    if (end != Clock::time_point::max() && Clock::now() >= end) break;
    wait(timeoutUntil(end));
  }
  tRunning = outer;
}

std::size_t EventLoop::poll() {
  EventLoop* const outer = std::exchange(tRunning, this);
  std::size_t ran = 0;
  while (!stopped()) {
    ran += runDue();
    if (stopped()) break;
    if (outOfWork()) {
      stopped_.store(true, std::memory_order_release);
      break;
    }
    wait(0);
    if (due_.empty()) break;
  }
  tRunning = outer;
  return ran;
}

bool EventLoop::outOfWork() const {
  return work_ == 0 && guards_.load(std::memory_order_acquire) == 0 &&
         remoteCount_.load(std::memory_order_acquire) == 0;
}

// The handlers due when the batch began, in order; those they queue run in the next batch,
// after the loop has looked for events again, so that a connection that always has more to
// do cannot keep the others waiting.
std::size_t EventLoop::runDue() {
  running_.swap(due_);
  std::size_t next = 0;
  try {
    while (next < running_.size()) {
      const Due d = running_[next];
      running_[next++].handler = nullptr;
      const std::unique_ptr<ReadyHandler> handler(d.handler);
      --work_;
      handler->ready(d.ec);
      if (stopped()) break;
    }
  } catch (...) {
    // What did not run yet stays first in line.
    due_.insert(due_.begin(), running_.begin() + static_cast<std::ptrdiff_t>(next), running_.end());
    running_.clear();
    throw;
  }
  due_.insert(due_.begin(), running_.begin() + static_cast<std::ptrdiff_t>(next), running_.end());
  running_.clear();
  return next;
}

// How long the next wait for events may sleep, in milliseconds (-1: until an event).
int EventLoop::timeoutUntil(Clock::time_point end) const {
  if (!due_.empty()) return 0;
  const Clock::time_point next = timers_.empty() ? end : std::min(end, timers_.front()->deadline_);
  if (next == Clock::time_point::max()) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

void EventLoop::wait(int timeout) {
  epoll_event events[kBatch];
  const int n = ::epoll_wait(epoll_, events, kBatch, timeout);
  for (int i = 0; i < n; ++i) {
    if (events[i].data.ptr == nullptr) {
      takeRemote();
      continue;
    }
    Registration& r = *static_cast<Registration*>(events[i].data.ptr);
    const std::uint32_t e = events[i].events;
    if ((e & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
      r.readable = true;
      if (r.reader != nullptr) {
        due_.push_back({std::exchange(r.reader, nullptr), {}});
      } else if (r.listening) {
        // Nobody accepts now (the accept loop pauses): a level-triggered report would come
        // again at every wait. Out of the set until the next wait for a connection.
        withdraw(r);
        continue;
      }
    }
    if ((e & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0) {
      r.writable = true;
      if (r.writer != nullptr) due_.push_back({std::exchange(r.writer, nullptr), {}});
    }
  }
  if (!timers_.empty()) expireTimers(Clock::now());
}

void EventLoop::expireTimers(Clock::time_point now) {
  while (!timers_.empty() && timers_.front()->deadline_ <= now) {
    Timer& t = *timers_.front();
    disarm(t);
    enqueue(std::move(t.waiting_));
  }
}

void EventLoop::stop() {
  stopped_.store(true, std::memory_order_release);
  if (tRunning != this) wake();
}

void EventLoop::dropWork() {
  if (guards_.fetch_sub(1, std::memory_order_acq_rel) == 1 && tRunning != this) wake();
}

void EventLoop::wake() {
  const std::uint64_t one = 1;
  while (::write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void EventLoop::enqueue(std::unique_ptr<ReadyHandler> handler, const error_code& ec) {
  due_.push_back({handler.release(), ec});
  ++work_;
}

void EventLoop::post(std::unique_ptr<ReadyHandler> handler) {
  {
    std::lock_guard lk(remoteLock_);
    remote_.push_back(handler.release());
    remoteCount_.fetch_add(1, std::memory_order_release);
  }
  wake();
}

void EventLoop::takeRemote() {
  std::vector<ReadyHandler*> taken;
  {
    std::lock_guard lk(remoteLock_);
    taken.swap(remote_);
    remoteCount_.store(0, std::memory_order_release);
  }
  for (ReadyHandler* h : taken) enqueue(std::unique_ptr<ReadyHandler>(h));
}

void EventLoop::park(ReadyHandler*& slot, std::unique_ptr<ReadyHandler> handler) {
  // One wait of a kind at a time on a descriptor, as the connections make them.
  if (slot != nullptr) {
    enqueue(std::move(handler), boost::asio::error::already_started);
    return;
  }
  slot = handler.release();
  ++work_;
}

namespace {

// Puts `r` in the epoll set, or changes what it is registered for: the system then reports at
// once what is already there.
error_code control(int epoll, Registration& r, std::uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = &r;
  if (::epoll_ctl(epoll, r.events == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, r.fd, &ev) != 0) {
    return lastError();
  }
  return {};
}

}  // namespace

void EventLoop::awaitReadable(Descriptor& d, bool knownEmpty,
                              std::unique_ptr<ReadyHandler> handler) {
  Registration* const r = d.reg_;
  if (r == nullptr) return enqueue(std::move(handler), boost::asio::error::bad_descriptor);
  if (r->events == 0) {
    // Registered now: whatever is there already, the next wait for events reports.
    const std::uint32_t events = r->listening ? kListening : kInput;
    if (const error_code ec = control(epoll_, *r, events)) return enqueue(std::move(handler), ec);
    r->events = events;
    enlist(*r);
  } else if (knownEmpty) {
    r->readable = false;
  }
  if (r->readable) return enqueue(std::move(handler));
  park(r->reader, std::move(handler));
}

void EventLoop::awaitWritable(Descriptor& d, std::unique_ptr<ReadyHandler> handler) {
  Registration* const r = d.reg_;
  if (r == nullptr) return enqueue(std::move(handler), boost::asio::error::bad_descriptor);
  if ((r->events & EPOLLOUT) == 0) {
    const bool unregistered = r->events == 0;
    if (const error_code ec = control(epoll_, *r, kInput | EPOLLOUT)) {
      return enqueue(std::move(handler), ec);
    }
    r->events = kInput | EPOLLOUT;
    if (unregistered) enlist(*r);
  }
  // The caller has just found it full: the room that frees up from now on makes an edge.
  r->writable = false;
  park(r->writer, std::move(handler));
}

void EventLoop::enlist(Registration& r) {
  r.next = registered_;
  if (registered_ != nullptr) registered_->prev = &r;
  registered_ = &r;
}

void EventLoop::adoptAccepted(Descriptor& d, int fd) {
  boost::system::error_code ignored;
  d.close(ignored);
  d.loop_ = this;
  d.reg_ = new Registration(fd);
  d.reg_->own = true;
}

void EventLoop::release(Registration& r) {
  if (r.reader != nullptr) {
    due_.push_back({std::exchange(r.reader, nullptr), boost::asio::error::operation_aborted});
  }
  if (r.writer != nullptr) {
    due_.push_back({std::exchange(r.writer, nullptr), boost::asio::error::operation_aborted});
  }
  if (r.events == 0) return;
  // Another descriptor of the same socket would keep it in the set after the close, reporting
  // events of a record that is gone: it leaves the set first, unless it is known alone.
  if (!r.own) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, r.fd, nullptr);
  unlist(r);
}

void EventLoop::withdraw(Registration& r) {
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, r.fd, nullptr);
  unlist(r);
}

void EventLoop::unlist(Registration& r) {
  if (r.prev != nullptr) r.prev->next = r.next;
  if (r.next != nullptr) r.next->prev = r.prev;
  if (registered_ == &r) registered_ = r.next;
  r.prev = r.next = nullptr;
  r.events = 0;
}

void EventLoop::arm(Timer& t) {
  t.slot_ = timers_.size();
  timers_.push_back(&t);
  heapUp(t.slot_);
  ++work_;
}

void EventLoop::disarm(Timer& t) {
  const std::size_t at = t.slot_;
  Timer* const last = timers_.back();
  timers_.pop_back();
  if (last != &t) {
    heapPlace(at, last);
    heapUp(at);
    heapDown(last->slot_);
  }
  t.slot_ = Timer::kUnarmed;
  --work_;
}

void EventLoop::heapPlace(std::size_t at, Timer* t) {
  timers_[at] = t;
  t->slot_ = at;
}

void EventLoop::heapUp(std::size_t at) {
  Timer* const t = timers_[at];
  while (at > 0) {
    const std::size_t parent = (at - 1) / 2;
    if (timers_[parent]->deadline_ <= t->deadline_) break;
    heapPlace(at, timers_[parent]);
    at = parent;
  }
  heapPlace(at, t);
}

void EventLoop::heapDown(std::size_t at) {
  Timer* const t = timers_[at];
  const std::size_t size = timers_.size();
  for (;;) {
    std::size_t child = 2 * at + 1;
    if (child >= size) break;
    if (child + 1 < size && timers_[child + 1]->deadline_ < timers_[child]->deadline_) ++child;
    if (t->deadline_ <= timers_[child]->deadline_) break;
    heapPlace(at, timers_[child]);
    at = child;
  }
  heapPlace(at, t);
}

}  // namespace wstest::server::platform
