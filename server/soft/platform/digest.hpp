#pragma once
// The SHA-1 digest the WebSocket handshake needs, from the system's own cryptography: OpenSSL's
// libcrypto on POSIX (posix/digest.cpp), CNG on Windows (windows/digest.cpp).

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace wstest::server::platform {

using Sha1 = std::array<std::uint8_t, 20>;

// SHA-1 of `data`; nullopt only when the system cannot compute it at all.
std::optional<Sha1> sha1(std::string_view data);

}  // namespace wstest::server::platform
