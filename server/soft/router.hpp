#pragma once
// The process-wide path router: exact patterns, "/" for every unmatched path, and a 301 to
// the cleaned path for paths that are not in clean form.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/soft/http_server.hpp"

namespace wstest::server {

class Router {
 public:
  void HandleFunc(std::string pattern, Handler handler);

  struct Route {
    Handler handler = nullptr;  // null when `redirect` is set
    std::string redirect;       // Location of the 301, or empty
  };
  // `target` is the request target as received (path and query).
  Route route(std::string_view target) const;

 private:
  std::vector<std::pair<std::string, Handler>> routes_;
};

Router& DefaultServeMux();

}  // namespace wstest::server
