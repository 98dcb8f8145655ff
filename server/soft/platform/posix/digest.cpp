/*
 * Computes SHA-1 through OpenSSL's EVP interface, with one algorithm object for the process and
 * one context per thread, so that repeated calls allocate neither again.
 */
#include "server/soft/platform/digest.hpp"

#include <memory>

#include <openssl/evp.h>

namespace wstest::server::platform {
namespace {

// Looked up once: finding SHA-1 by name for every handshake costs more than hashing the key.
const EVP_MD* sha1Algorithm() {
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
  // Initialized once even when threads race here; a failed fetch is kept as null, and every later
  // sha1() then returns nothing.
  static const EVP_MD* const kSha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  return kSha1;
#else
  return EVP_sha1();
#endif
}

}  // namespace

std::optional<Sha1> sha1(std::string_view data) {
  thread_local std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                               EVP_MD_CTX_free);
  const EVP_MD* algorithm = sha1Algorithm();
  if (algorithm == nullptr || !context) return std::nullopt;
  Sha1 digest{};
  unsigned int size = 0;
  // Init resets the context, so whatever an earlier call left in it does not matter.
  if (EVP_DigestInit_ex(context.get(), algorithm, nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), digest.data(), &size) != 1 || size != digest.size()) {
    return std::nullopt;
  }
  return digest;
}

}  // namespace wstest::server::platform
