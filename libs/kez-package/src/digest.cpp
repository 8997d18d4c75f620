#include "kez/package/digest.hpp"

#include <openssl/evp.h>

#include "invariant.hpp"

namespace kez::package {

Digest sha256(std::span<const std::uint8_t> bytes) {
  Digest digest{};
  unsigned int length = 0;
  // EVP_Digest fails only when the digest context cannot be allocated.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    detail::invariant_failure("SHA-256 digest could not be computed");
  }
  return digest;
}

}  // namespace kez::package
