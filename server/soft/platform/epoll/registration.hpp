#pragma once
// The loop's record of one descriptor: internal to epoll/.

#include <cstdint>

#include "server/soft/platform/ready_handler.hpp"

namespace wstest::server::platform {

struct Registration {
  explicit Registration(int descriptor) : fd(descriptor) {}

  int fd;
  // From the service's own accept: no other descriptor shares the socket, so its close alone
  // takes it out of the epoll set.
  bool own = false;
  // One of the descriptors that the io threads each hold of the listening socket: a connection
  // wakes one of their loops, not all of them.
  bool listening = false;
  // What the system has reported since the descriptor was last found empty (full): a wait then
  // needs no new report.
  bool readable = false;
  bool writable = false;
  std::uint32_t events = 0;        // registered with epoll; 0 until the first wait
  ReadyHandler* reader = nullptr;  // the parked waits
  ReadyHandler* writer = nullptr;
  Registration* prev = nullptr;  // the loop's registered descriptors
  Registration* next = nullptr;
};

}  // namespace wstest::server::platform
