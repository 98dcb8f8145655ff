#include <cstddef>
#include <new>
#include <utility>

#include "server/soft/platform/ready_handler.hpp"

// A wait's object is freed when its handler has run, and the next wait of the same connection,
// often of the same size, is made within that handler: each thread keeps a few freed blocks of
// each size for the next one.

namespace wstest::server::platform {
namespace {

constexpr std::size_t kGrain = 16;    // sizes are rounded up to this
constexpr std::size_t kClasses = 16;  // kept up to 256 bytes; larger ones are plain new
constexpr unsigned kKept = 16;        // of each size

struct FreeBlocks {
  struct Block {
    Block* next;
  };
  Block* first[kClasses] = {};
  unsigned count[kClasses] = {};

  // What the thread frees after this goes straight back.
  ~FreeBlocks() {
    for (std::size_t c = 0; c < kClasses; ++c) {
      for (Block* b = std::exchange(first[c], nullptr); b != nullptr;) {
        ::operator delete(std::exchange(b, b->next));
      }
      count[c] = kKept;
    }
  }
};

thread_local FreeBlocks tFree;

std::size_t sizeClass(std::size_t size) { return (size + kGrain - 1) / kGrain - 1; }

}  // namespace

void* Recycled::operator new(std::size_t size) {
  const std::size_t c = sizeClass(size);
  if (c >= kClasses) return ::operator new(size);
  FreeBlocks& free = tFree;
  if (FreeBlocks::Block* b = free.first[c]) {
    free.first[c] = b->next;
    --free.count[c];
    return b;
  }
  return ::operator new((c + 1) * kGrain);
}

void Recycled::operator delete(void* p, std::size_t size) noexcept {
  const std::size_t c = sizeClass(size);
  FreeBlocks& free = tFree;
  if (c >= kClasses || free.count[c] == kKept) return ::operator delete(p);
  auto* b = static_cast<FreeBlocks::Block*>(p);
  b->next = free.first[c];
  free.first[c] = b;
  ++free.count[c];
}

}  // namespace wstest::server::platform
