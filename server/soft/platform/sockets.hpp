#pragma once
// What the service asks of the operating system's sockets beyond what Asio gives alike on every
// platform: posix/sockets.cpp and windows/sockets.cpp.

#include <chrono>
#include <cstddef>
#include <span>

#include "server/soft/platform/io.hpp"

namespace wstest::server::platform {

// Before `acceptor` binds: the address may be taken again at once after a restart, while the
// last run's connections wait out their close, but never while another socket listens on it.
void claimAddress(Acceptor& acceptor);

// The options of the connections accepted on `listening`: TCP keep-alive, probing an idle one
// after `period` and every `period`, so that a client whose machine or network went away
// without a word is found out and its connection closed rather than held for as long as the
// service runs; no delay (TCP_NODELAY), so that each reply leaves at once instead of waiting
// for the client to acknowledge the one before; and, on Linux, receives that say whether they
// left the socket known empty (receiveNow's `knownEmpty`). Where accepted sockets take the
// options of their listening socket (Linux), they are set once, on it, and setUpAccepted has
// nothing left to do; elsewhere setUpAccepted sets keep-alive and no delay on each.
void setUpListening(Acceptor& listening, std::chrono::seconds period);
void setUpAccepted(Socket& socket, std::chrono::seconds period);

// Keeps `socket` from the programs the process may start, where the accept that made it did not
// (the portable loop's; the service's own accept4 makes it so at once). Windows sockets are
// never inherited unasked.
void closeOnExec(Socket& socket);

// Whether an accept failure says nothing about the listening socket itself (a client that gave
// up, no descriptor or memory to spare for now), so that accepting goes on after a pause.
bool transientAcceptError(const error_code& ec);

// Gives `copy`, of another io_context, a descriptor of its own for `listening`'s socket, so
// that each io thread accepts its own connections; operation_not_supported where a socket
// waits on one io_context only (Windows: it joins a single completion port). The io threads
// then take turns at the connections that one of them accepts.
error_code shareListeningSocket(Acceptor& listening, Acceptor& copy);

// Takes what has arrived on `socket` into `buffer` without waiting: the count, 0 when the
// client has ended its side, or an error (asio::error::would_block when nothing is there).
// `knownEmpty`, when given, says whether the receive left nothing to read, not even the end of
// the client's side: true only where the system tells (Linux, for a connection accepted on a
// listening socket set up by setUpListening). A receive shorter than the buffer does not
// tell it alone: the client's end of its side may have come with the bytes.
result<std::size_t> receiveNow(Socket& socket, asio::mutable_buffer buffer,
                               bool* knownEmpty = nullptr);

// Sends what the socket takes of `buffers` now, without waiting: the count (less than all when
// the socket's buffer is full), or an error (asio::error::would_block when it takes nothing).
result<std::size_t> sendNow(Socket& socket, std::span<const asio::const_buffer> buffers);

// Descriptors that connections leave free for the files the service must still open when
// clients take all the others: the test data of each echo, a fresh log file at a rotation, the
// clean-up's directory walk. Without them a full house would answer every echo with the error
// document and lose the log at its next rotation. Where the system sets no such limit on
// sockets (Windows), there is always room.
class DescriptorReserve {
 public:
  static constexpr int kSize = 32;

  // The reserve under the limit as it stands now.
  DescriptorReserve();

  // Whether a connection just accepted as `socket` came near the reserve, so that the next
  // accept must look first.
  bool comesNear(Socket& socket) const;
  // Whether the next descriptor the process opens still lies below the reserve; `anyOpen` is
  // a socket of the process's own.
  bool roomBelow(Acceptor& anyOpen) const;

 private:
  int start_;  // the first descriptor number of the reserve
};

}  // namespace wstest::server::platform
