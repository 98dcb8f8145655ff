#pragma once
// The frames of a logging call, carried down from the call site: where the error level's
// caller annotation finds the frame `skip` levels above writerMsg. Installed with the public
// headers, whose templates record them; not for callers.

#include <array>
#include <cstddef>

namespace wstest::log::detail {

// One frame of the call chain: where a function made its call.
struct Frame {
  const char* file = nullptr;
  int line = 0;
  const char* function = nullptr;
};

// The frame of the code that calls here(): evaluated at the call site.
constexpr Frame here(const char* file = __builtin_FILE(), int line = __builtin_LINE(),
                     const char* function = __builtin_FUNCTION()) {
  return Frame{file, line, function};
}

// Frames above writerMsg, innermost first: [0] is skip 1, [1] is skip 2, and so on.
class CallChain {
 public:
  static constexpr int kMaxFrames = 6;
  CallChain() = default;
  explicit CallChain(Frame caller) { pushOuter(caller); }

  // A chain with `inner` in front of this one's frames.
  CallChain withInner(Frame inner) const {
    CallChain c;
    c.pushOuter(inner);
    for (int i = 0; i < size_; ++i) c.pushOuter(frames_[static_cast<std::size_t>(i)]);
    return c;
  }
  // The frame `skip` levels above writerMsg (skip >= 1), or nullptr when none was recorded.
  const Frame* at(int skip) const {
    return skip >= 1 && skip <= size_ ? &frames_[static_cast<std::size_t>(skip - 1)] : nullptr;
  }

 private:
  void pushOuter(Frame f) {
    if (size_ < kMaxFrames) frames_[static_cast<std::size_t>(size_++)] = f;
  }
  std::array<Frame, kMaxFrames> frames_{};
  int size_ = 0;
};

// The chain of an Info call, which records no frames.
inline constexpr CallChain kNoFrames{};

}  // namespace wstest::log::detail
