#pragma once
// The path router, itself the server's root handler: exact patterns, patterns ending in "/"
// for the paths below them, a 301 to the clean path for paths that are not in clean form, and
// its own 404 and 400 replies.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/soft/http/exchange.hpp"

namespace wstest::server::http {

class Router {
 public:
  // Patterns ending in "/" match every path below them (the longest wins); others match
  // their path exactly, after percent-decoding. Registration belongs to start-up: serving
  // reads the routes without a lock.
  void handleFunc(std::string pattern, Handler handler);

  struct Route {
    enum class Kind {
      handle,      // run `handler`
      redirect,    // 301 to `location`, the cleaned path with the query kept
      not_found,   // no pattern matches (there is no "/" pattern)
      bad_target,  // not a path: malformed escape, "*", authority form
    };
    Kind kind = Kind::not_found;
    const std::string* pattern = nullptr;  // for `handle`: the pattern that matched
    const Handler* handler = nullptr;      // and its handler
    std::string location;
  };
  // Where the request target (origin or absolute form, as received) leads.
  Route route(std::string_view target) const;

  // Runs the route's handler, or answers the 301, 404 or 400 itself: the router is a Handler.
  void operator()(Exchange& ex) const;

 private:
  std::vector<std::pair<std::string, Handler>> routes_;
};

// Percent-decodes `in`; false on a malformed escape.
bool percentDecode(std::string_view in, std::string& out);
// The lexically cleaned form of an absolute path, keeping a trailing slash.
std::string cleanPath(std::string_view path);

}  // namespace wstest::server::http
