#include "server/soft/platform/digest.hpp"

#include <openssl/evp.h>

namespace wstest::server::platform {

std::optional<Sha1> sha1(std::string_view data) {
  Sha1 digest{};
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha1(), nullptr) != 1 ||
      size != digest.size()) {
    return std::nullopt;
  }
  return digest;
}

}  // namespace wstest::server::platform
