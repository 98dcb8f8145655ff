#pragma once
// The error category of each layer's own codes: a name, and a text for each value.

#include <string>

#include <boost/system/error_category.hpp>

namespace wstest::server::net {

// Categories are static objects, never deleted through their base: its non-virtual
// destructor is of no concern.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class NamedCategory final : public boost::system::error_category {
 public:
  using Describe = std::string (*)(int value);
  NamedCategory(const char* name, Describe describe) : name_(name), describe_(describe) {}

  const char* name() const noexcept override { return name_; }
  std::string message(int value) const override { return describe_(value); }

 private:
  const char* name_;
  Describe describe_;
};
#pragma GCC diagnostic pop

}  // namespace wstest::server::net
