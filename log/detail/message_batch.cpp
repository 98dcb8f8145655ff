// The messages of a buffered queue in one byte buffer.

#include "log/detail/message_batch.hpp"

#include <utility>

namespace wstest::log::detail {

namespace {
// What a batch keeps between uses: a full queue of ordinary lines fits; a batch grown beyond by
// a rare huge message gives its memory back.
constexpr std::size_t kKeptText = std::size_t{1} << 20;
}  // namespace

void MessageBatch::add(const Message& m) {
  entries_.push_back(Entry{text_.size(), m.msg.size(), m.skip, m.level});
  text_.append(m.msg);
}

std::span<const MessageBatch::Message> MessageBatch::messages() {
  // Offsets rather than views while the batch fills: the buffer moves as it grows.
  views_.resize(entries_.size());
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const Entry& e = entries_[i];
    views_[i] = Message{std::string_view(text_).substr(e.offset, e.size), e.skip, e.level};
  }
  return views_;
}

void MessageBatch::clear() {
  entries_.clear();
  views_.clear();
  if (text_.capacity() > kKeptText) {
    std::string().swap(text_);
  } else {
    text_.clear();
  }
}

void MessageBatch::swap(MessageBatch& other) noexcept {
  text_.swap(other.text_);
  entries_.swap(other.entries_);
  views_.swap(other.views_);
}

}  // namespace wstest::log::detail
