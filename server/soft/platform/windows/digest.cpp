/*
 * Hashes bytes through the system's CNG library, opening and closing the provider and the hash
 * within each call, so calls share no state.
 */
#include "server/soft/platform/digest.hpp"

#include <windows.h>
#include <bcrypt.h>

namespace wstest::server::platform {

std::optional<Sha1> sha1(std::string_view data) {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  // These calls return an NTSTATUS: negative means failure.
  if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA1_ALGORITHM, nullptr, 0) < 0) {
    return std::nullopt;
  }
  Sha1 digest{};
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) >= 0;
  if (ok) {
    // The key is a few dozen bytes: it fits a ULONG.
    auto* bytes = reinterpret_cast<PUCHAR>(const_cast<char*>(data.data()));
    ok = BCryptHashData(hash, bytes, static_cast<ULONG>(data.size()), 0) >= 0 &&
         BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0) >= 0;
    BCryptDestroyHash(hash);
  }
  // Reached on success and failure alike, after the hash that was created from this provider is
  // destroyed.
  BCryptCloseAlgorithmProvider(algorithm, 0);
  if (!ok) return std::nullopt;
  return digest;
}

}  // namespace wstest::server::platform
