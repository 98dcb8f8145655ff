#pragma once
// What the command line sets: the service's settings, owned by the entry point.

#include <string>

namespace wstest::server {

struct Settings {
  std::string addr = "127.0.0.1:30318";   // -addr: where to listen for HTTP
  std::string testUserId = "testUserId";  // -testId: the id every user-info request receives
};

}  // namespace wstest::server
