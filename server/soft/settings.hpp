#pragma once
// The service's module-level settings: written before serving starts, read-only afterwards.

#include <cstdint>
#include <string>

namespace wstest::server {

inline std::string addr = "127.0.0.1:30318";   // -addr
inline std::string testUserId = "testUserId";  // -testId
inline const std::string version = "1.0";
inline constexpr std::int32_t logSkip = 4;  // names main in the Fatal line

}  // namespace wstest::server
