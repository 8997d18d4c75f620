/*
 * Stores tile contents once per SHA-256 digest: bytes already held return the existing index, and
 * new bytes are appended and indexed. blobs and blob_indices must change together.
 */
#include <utility>

#include "invariant.hpp"
#include "kez/package/application.hpp"

namespace kez::package {

std::size_t Application::add_blob(std::vector<std::uint8_t> bytes) {
  const Digest digest = sha256(bytes);
  if (const auto found = blob_indices.find(digest); found != blob_indices.end()) {
    const std::size_t index = found->second;
    // Stops the process when the index is stale or the bytes differ under the same digest.
    if (index >= blobs.size() || blobs[index].bytes != bytes) {
      detail::invariant_failure("blob store holds different contents under one SHA-256 digest");
    }
    return index;
  }
  const std::size_t index = blobs.size();
  blobs.push_back(Blob{std::move(bytes), digest});
  blob_indices.emplace(digest, index);
  return index;
}

}  // namespace kez::package
