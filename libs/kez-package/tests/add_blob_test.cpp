/*
 * Tests the Application defaults, the SHA-256 helper and add_blob's deduplication. Equal contents
 * share one index found through their digest, and new contents take the next index. A recorded
 * digest whose stored bytes differ from the added bytes stops the process.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "kez/package/application.hpp"

namespace kez::package {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Parses pairs of hex digits into the digest's bytes, so text needs at least twice digest.size()
// characters.
Digest digest_from_hex(const char* text) {
  Digest digest{};
  for (std::size_t i = 0; i < digest.size(); ++i) {
    digest[i] = static_cast<std::uint8_t>(std::stoul(std::string(text + 2 * i, 2), nullptr, 16));
  }
  return digest;
}

TEST(Application, DefaultsToAnEmptyVersionedPackage) {
  const Application app;
  EXPECT_EQ(app.compiler_version, "0.1.0");
  EXPECT_TRUE(app.blobs.empty());
  EXPECT_TRUE(app.tiles.empty());
  EXPECT_TRUE(app.blob_indices.empty());
  EXPECT_EQ(app.host_exchange, HostExchange{});
  EXPECT_EQ(app.host_exchange.command_page, 0u);
  EXPECT_EQ(app.host_exchange.command_offset, 0u);
}

TEST(Sha256, MatchesKnownDigests) {
  EXPECT_EQ(sha256({}),
            digest_from_hex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
  const Bytes abc{'a', 'b', 'c'};
  EXPECT_EQ(sha256(abc),
            digest_from_hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

TEST(AddBlob, StoresDistinctContentsAtConsecutiveIndicesAndSharesRepeats) {
  Application app;
  EXPECT_EQ(app.add_blob(Bytes{1, 2, 3}), 0u);
  EXPECT_EQ(app.add_blob(Bytes{4}), 1u);
  EXPECT_EQ(app.add_blob(Bytes{1, 2, 3}), 0u);
  EXPECT_EQ(app.add_blob(Bytes{1, 2, 3, 0}), 2u) << "a trailing zero makes different contents";
  EXPECT_EQ(app.add_blob(Bytes{4}), 1u);

  ASSERT_EQ(app.blobs.size(), 3u);
  EXPECT_EQ(app.blobs[0].bytes, (Bytes{1, 2, 3}));
  EXPECT_EQ(app.blobs[2].bytes, (Bytes{1, 2, 3, 0}));
  ASSERT_EQ(app.blob_indices.size(), 3u);
  // Each stored blob carries its own digest, and blob_indices maps that digest back to the blob's
  // position.
  for (std::size_t i = 0; i < app.blobs.size(); ++i) {
    EXPECT_EQ(app.blobs[i].digest, sha256(app.blobs[i].bytes));
    EXPECT_EQ(app.blob_indices.at(app.blobs[i].digest), i);
  }
}

TEST(AddBlob, AcceptsEmptyContentsOnce) {
  Application app;
  app.add_blob(Bytes{9});
  // Empty contents are stored like any other: index 1 on the first add, reused on the second.
  EXPECT_EQ(app.add_blob(Bytes{}), 1u);
  EXPECT_EQ(app.add_blob(Bytes{}), 1u);
  EXPECT_EQ(app.blobs[1].digest, sha256({}));
  EXPECT_EQ(app.blobs.size(), 2u);
}

TEST(AddBlobDeathTest, StopsWhenOneDigestNamesDifferentContents) {
  Application app;
  app.add_blob(Bytes{1, 2, 3});
  // blob_indices keeps the old digest, so re-adding the original bytes finds a recorded blob whose
  // contents differ.
  app.blobs[0].bytes = Bytes{7, 7, 7};  // the store no longer matches its digest
  EXPECT_DEATH(app.add_blob(Bytes{1, 2, 3}), "different contents under one SHA-256 digest");
  app.blobs.clear();  // the recorded index now points past the store
  // The recorded index has no blob to compare against, which stops the process with the same
  // message.
  EXPECT_DEATH(app.add_blob(Bytes{1, 2, 3}), "different contents under one SHA-256 digest");
}

}  // namespace
}  // namespace kez::package
