#pragma once
// The I/O vocabulary of every layer of the service: the event loop and its objects, and the two
// result types.
//
// The event loop of each io thread is the service's own on Linux (epoll/), and Asio's
// io_context elsewhere, or on Linux in a build with WSTEST_PORTABLE_IO (what tests that path
// here). Either way the layers above see the same names: IoContext, Executor, Socket, Acceptor,
// Timer, WorkGuard and platform::post, with the members they use named alike.
//
// Errors are values here, never exceptions, in one of two forms:
//   - an error_code (or result<T>, a value or an error_code) where a caller tells outcomes
//     apart: the end of a stream, a refused handshake, a connection already taken;
//   - TextResult<T>, a value or a Failure, whose text is as the log shows it, where the caller only
//     reports it: a listen address that cannot be used, a test-data file that cannot be read.

#include <chrono>
#include <string>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#if defined(WSTEST_OWN_LOOP)
#include "server/soft/platform/epoll/loop.hpp"
#include "server/soft/platform/epoll/socket.hpp"
#include "server/soft/platform/epoll/timer.hpp"
#else
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#endif

namespace wstest::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

#if defined(WSTEST_OWN_LOOP)

using IoContext = platform::EventLoop;
using Executor = IoContext::executor_type;
using Socket = platform::StreamSocket;
using Acceptor = platform::ListeningSocket;
using Timer = platform::Timer;
using WorkGuard = platform::WorkGuard;

#else

// One thread runs each loop, which Asio is told, so that it takes no locks for it.
class IoContext : public asio::io_context {
 public:
  IoContext() : asio::io_context(1) {}
};

// Sockets bound to an io_context's own executor rather than a type-erased one: every operation
// then carries a pointer where it would carry a polymorphic executor, which a connection
// waiting for its client pays for as long as it waits.
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Acceptor = asio::basic_socket_acceptor<tcp, Executor>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                         asio::wait_traits<std::chrono::steady_clock>, Executor>;
using WorkGuard = asio::executor_work_guard<Executor>;

namespace platform {

// Runs `f()` on `ex`'s loop, from any thread, after what is queued there already.
template <typename F>
void post(const Executor& ex, F&& f) {
  asio::post(ex, std::forward<F>(f));
}

}  // namespace platform

#endif

template <typename T>
using result = boost::system::result<T>;

// The failure of a TextResult: `return failure("listen tcp: ...");`. Made by failure() alone, so
// that a TextResult<std::string> can never take its value for its failure or the other way
// round.
class Failure {
 public:
  Failure() = default;  // no failure; what error() gives for a value
  const std::string& text() const noexcept { return text_; }

 private:
  friend Failure failure(std::string text);
  explicit Failure(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

inline Failure failure(std::string text) { return Failure(std::move(text)); }

template <typename T>
using TextResult = boost::system::result<T, Failure>;

}  // namespace wstest::server
