#pragma once
// The service's process as the operating system sees it: its command line, its limits, the
// CPUs it may use, the user's request to stop, and its end. posix/process.cpp and
// windows/process.cpp.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/soft/platform/io.hpp"

namespace wstest::server::platform {

// The program's path and its arguments, `main`'s own, in UTF-8 whatever the system's code
// page. On POSIX they are `argv` as it is: bytes, UTF-8 where the user's terminal is. Windows
// hands `main` only what its ANSI code page can hold (a Japanese user id would arrive as
// question marks): there the line is read again, in UTF-16, from the system.
std::vector<std::string> commandLine(int argc, char** argv);

// Before serving, what the process needs of the system. On POSIX: every descriptor the system
// allows (each connection takes one, and the usual soft limit of 1024 would cap the service near
// a thousand connections whatever the memory), and a write past a file size limit that fails
// (the log loses that line as on a full disk) instead of ending the process. Windows sets
// neither limit.
void prepareProcess();

// How many CPUs the process may use: those its affinity lets it run on, fewer where the system
// caps its CPU time (on Linux a control group's quota, as a container's CPU limit sets it; on
// Windows a job object's CPU rate), a fraction rounded up; one at least. Not the machine's
// count: a service started on two CPUs of a large machine has two.
unsigned usableCpus();

// The user's request to stop the service: SIGINT (Ctrl-C) or SIGTERM on POSIX; Ctrl-C,
// Ctrl-Break or closing the console window on Windows. While the object lives, the first such
// request calls `onStop` on `ioc`'s thread with the request's number, which endByStopRequest
// takes. One object at a time, made by the main thread before it starts the threads that
// serve: on POSIX it blocks the requests in the thread that makes it, and the threads started
// after inherit the block, so that only its own waiting thread takes them.
class StopRequests {
 public:
  StopRequests(IoContext& ioc, std::function<void(int request)> onStop);
  ~StopRequests();
  StopRequests(const StopRequests&) = delete;
  StopRequests& operator=(const StopRequests&) = delete;

  struct State;  // each platform's own

 private:
  std::unique_ptr<State> state_;
};

// Ends the process as `request` ends a program that does not handle it, so that whoever started
// the service sees the usual end: death by the signal on POSIX (status 130 or 143 in a shell),
// STATUS_CONTROL_C_EXIT on Windows.
[[noreturn]] void endByStopRequest(int request);

}  // namespace wstest::server::platform
