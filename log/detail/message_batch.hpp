#pragma once
// The messages of a buffered queue: their texts one after the other in one byte buffer, so that
// queueing a message copies its text and allocates nothing once the buffers have grown. The
// queue and its dispatcher swap two batches back and forth, so both keep their memory.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.hpp"

namespace wstest::log::detail {

class MessageBatch {
 public:
  using Message = LoggerInterface::Message;

  // Copies `m`, its text included, to the end of the batch.
  void add(const Message& m);
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void reserve(std::size_t messages) { entries_.reserve(messages); }
  // The messages, oldest first; their texts stay valid until the batch next changes.
  std::span<const Message> messages();
  // Empties the batch, keeping its memory for the next one unless a rare huge message grew it.
  void clear();
  void swap(MessageBatch& other) noexcept;

 private:
  struct Entry {
    std::size_t offset;
    std::size_t size;
    std::int32_t skip;
    std::int32_t level;
  };
  std::string text_;
  std::vector<Entry> entries_;
  std::vector<Message> views_;  // made by messages()
};

}  // namespace wstest::log::detail
