#pragma once
// The library's error value, which every fallible call returns.

#include <string>
#include <utility>

namespace wstest::log {

// A default-made Err is success, any other a failure with its text (which may be empty: an
// output's failure counts even when it has nothing to say). Compared by value.
class Err {
 public:
  Err() = default;
  explicit Err(std::string text) : failed_(true), text_(std::move(text)) {}

  explicit operator bool() const noexcept { return failed_; }
  const std::string& text() const noexcept { return text_; }
  friend bool operator==(const Err&, const Err&) = default;

 private:
  bool failed_ = false;
  std::string text_;
};

}  // namespace wstest::log
