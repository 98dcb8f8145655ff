#pragma once
// How the service waits for its sockets and accepts its connections with as few system calls as
// the platform allows, on the loop io.hpp names: epoll/readiness.cpp on the service's own loop
// (Linux), portable/readiness.cpp on the portable one. A call is dear on the machines the service
// runs on, and a loop that knows no more than what the system reports spends some that the
// service can do without: re-arming the readiness of a socket that is known to be empty,
// making each accepted socket non-blocking with a call of its own, unregistering a socket that
// its close unregisters anyway.

#include <memory>

#include "server/soft/platform/io.hpp"
#include "server/soft/platform/ready_handler.hpp"

namespace wstest::server::platform {

// Calls `handler` when `socket` may have something to read (or has failed). `knownEmpty`: the
// caller has found the socket empty itself (a receive that said so, or would_block) or has just
// been given it by acceptConnection, and the thread has not waited for events since; the wait
// then needs no system call at all, where the loop can tell. Called on the thread that runs
// the socket's loop. One such wait at a time on a socket.
void awaitReadable(Socket& socket, bool knownEmpty, std::unique_ptr<ReadyHandler> handler);

// Calls `handler` when `socket` may take more to send (or has failed), after a send that it did
// not take whole. One such wait at a time on a socket.
void awaitWritable(Socket& socket, std::unique_ptr<ReadyHandler> handler);

// What acceptConnection calls once: with the connection, or the accept's error.
class AcceptHandler : public Recycled {
 public:
  virtual ~AcceptHandler() = default;
  virtual void accepted(const error_code& ec, Socket socket) = 0;
};

// Accepts the next connection on `acceptor` as a socket of `target`, non-blocking from the
// accept itself, and calls `handler` from the acceptor's loop, never from within this call. A
// socket accepted on the calling thread's own loop is not waited on yet: its first wait may be
// one on a socket known empty.
void acceptConnection(Acceptor& acceptor, IoContext& target,
                      std::unique_ptr<AcceptHandler> handler);

}  // namespace wstest::server::platform
