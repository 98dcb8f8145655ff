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
  // Patterns ending in "/" match every path below them (the longest wins); others match
  // their path exactly. Registration belongs to start-up.
  void HandleFunc(std::string pattern, Handler handler);

  struct Route {
    Handler handler = nullptr;  // null when `redirect` is set or `status` is an error
    std::string redirect;       // Location of the 301, or empty
    int status = 0;             // without handler and redirect: 400 (bad target) or 404
  };
  // `target` is the request target's path and query as received (origin form).
  Route route(std::string_view target) const;

 private:
  std::vector<std::pair<std::string, Handler>> routes_;
};

Router& DefaultServeMux();

// Percent-decodes `in`; false on a malformed escape.
bool percentDecode(std::string_view in, std::string& out);
// The lexically cleaned form of an absolute path, keeping a trailing slash.
std::string cleanPath(std::string_view path);

}  // namespace wstest::server
