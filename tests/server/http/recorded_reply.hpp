#pragma once
// A reply as a handler gave it to its exchange, copied out of the reply's views, for tests
// whose exchanges stand in for a connection.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/soft/http/exchange.hpp"

namespace wstest::server::http::testing {

struct RecordedReply {
  status result;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;

  explicit RecordedReply(const Reply& res) : result(res.result()), body(res.body()) {
    for (const Field& f : res.fields()) fields.emplace_back(f.name, f.value);
  }

  // The value of the field `name`, or "" when there is none.
  std::string operator[](std::string_view name) const {
    for (const auto& [n, v] : fields) {
      if (n == name) return v;
    }
    return {};
  }
  std::size_t count(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& f : fields) n += f.first == name;
    return n;
  }
};

}  // namespace wstest::server::http::testing
