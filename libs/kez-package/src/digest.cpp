#include "kez/package/digest.hpp"

#include <openssl/evp.h>

#include "invariant.hpp"

namespace kez::package {

namespace {

// The algorithm is looked up in the library's providers once: a lookup on
// every digest would cost more than hashing a tile's program.
const EVP_MD* sha256_algorithm() {
  static const EVP_MD* const fetched = [] {
    const EVP_MD* algorithm = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return algorithm != nullptr ? algorithm : EVP_sha256();
  }();
  return fetched;
}

}  // namespace

Digest sha256(std::span<const std::uint8_t> bytes) {
  Digest digest{};
  unsigned int length = 0;
  // EVP_Digest fails only when the digest context cannot be allocated.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, sha256_algorithm(), nullptr) !=
          1 ||
      length != digest.size()) {
    detail::invariant_failure("SHA-256 digest could not be computed");
  }
  return digest;
}

}  // namespace kez::package
