#pragma once
// How the service waits for its sockets and accepts its connections with as few system calls as
// the platform allows: posix/readiness.cpp and windows/readiness.cpp. A call is dear on the
// machines the service runs on, and the portable operations spend some that the service can
// do without: re-arming the readiness of a socket that is known to be empty, making each
// accepted socket non-blocking with a call of its own, unregistering a socket that its close
// unregisters anyway.

#include <cstddef>
#include <memory>

#include <boost/asio/recycling_allocator.hpp>

#include "server/soft/platform/io.hpp"

namespace wstest::server::platform {

// The objects of a wait or an accept live in blocks that the thread keeps for the next one
// (the io_context's per-thread cache of freed blocks): a wait is started for every request,
// and its two small objects cost an allocation and a free each otherwise. On a thread that
// runs no io_context this is plain new and delete.
struct Recycled {
  static void* operator new(std::size_t size) { return Blocks().allocate(count(size)); }
  static void operator delete(void* p, std::size_t size) {
    Blocks().deallocate(static_cast<std::max_align_t*>(p), count(size));
  }

 private:
  using Blocks = asio::recycling_allocator<std::max_align_t>;
  static std::size_t count(std::size_t size) {
    return (size + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
  }
};

// What awaitReadable calls once, with the wait's error or none.
class ReadyHandler : public Recycled {
 public:
  virtual ~ReadyHandler() = default;
  virtual void ready(const error_code& ec) = 0;
};

// Calls `handler` when `socket` may have something to read (or has failed). `drained`: the
// caller has found the socket empty itself (a receive that came back shorter than its buffer,
// or would_block) or has just been given it by acceptConnection, and the thread has not waited
// for events since; the wait then needs no system call at all, where the platform can tell.
// Called on the thread that runs the socket's io_context.
void awaitReadable(Socket& socket, bool drained, std::unique_ptr<ReadyHandler> handler);

// What acceptConnection calls once: with the connection, or the accept's error.
class AcceptHandler : public Recycled {
 public:
  virtual ~AcceptHandler() = default;
  virtual void accepted(const error_code& ec, Socket socket) = 0;
};

// Accepts the next connection on `acceptor` as a socket of `target`, non-blocking from the
// accept itself. A socket accepted on the calling
// thread's own io_context comes registered for readiness and not waited on yet: its first wait
// may be a drained one.
void acceptConnection(Acceptor& acceptor, asio::io_context& target,
                      std::unique_ptr<AcceptHandler> handler);

}  // namespace wstest::server::platform
