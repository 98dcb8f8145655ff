#pragma once
// What an event loop runs when a wait is over, on either loop (io.hpp): a ReadyHandler, in a
// block its thread recycles.

#include <cstddef>

#include <boost/system/error_code.hpp>

namespace wstest::server::platform {

// The objects of a wait or an accept live in blocks that the thread keeps for the next one: a
// wait is started for every request, and its object costs an allocation and a free otherwise.
// (Each loop defines them: portable/readiness.cpp, epoll/blocks.cpp.)
struct Recycled {
  static void* operator new(std::size_t size);
  static void operator delete(void* p, std::size_t size) noexcept;
};

// What a wait calls once, with its error or none; then it is deleted.
class ReadyHandler : public Recycled {
 public:
  virtual ~ReadyHandler() = default;
  virtual void ready(const boost::system::error_code& ec) = 0;
};

class AcceptHandler;  // readiness.hpp

}  // namespace wstest::server::platform
