/*
 * Tests PackageError: each variant's display text and prefix, which variants expose a cause,
 * formatting through fmt, and equality by variant and payload.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <system_error>

#include "kez/package/error.hpp"

namespace kez::package {
namespace {

TEST(PackageError, DisplaysEachVariantWithItsPayload) {
  EXPECT_EQ(PackageError(PackageError::Serialization{"truncated segment"}).message(),
            "Cap'n Proto error: truncated segment");
  EXPECT_EQ(PackageError(PackageError::Utf8{"bad byte 0xff"}).message(),
            "invalid UTF-8 text: bad byte 0xff");
  EXPECT_EQ(PackageError(PackageError::SchemaEnum{"7"}).message(), "unknown schema enum value: 7");
  const auto io = std::make_error_code(std::errc::no_such_file_or_directory);
  // The I/O text ends with the error code's own message, so the expectation is built from io
  // instead of written out.
  EXPECT_EQ(PackageError(PackageError::Io{io}).message(), "I/O error: " + io.message());
  EXPECT_EQ(PackageError::invalid("application has no tiles").message(),
            "invalid package: application has no tiles");
}

TEST(PackageError, WrappingVariantsExposeTheirCauseButInvalidHasNone) {
  EXPECT_EQ(PackageError(PackageError::Serialization{"truncated"}).cause(), "truncated");
  const auto io = std::make_error_code(std::errc::permission_denied);
  EXPECT_EQ(PackageError(PackageError::Io{io}).cause(), io.message());
  // Invalid carries only its message, so it has no cause.
  EXPECT_EQ(PackageError::invalid("x").cause(), std::nullopt);
  EXPECT_TRUE(PackageError::invalid("x").is<PackageError::Invalid>());
  EXPECT_FALSE(PackageError(PackageError::Utf8{"x"}).is<PackageError::Invalid>());
}

TEST(PackageError, FormatsAsItsDisplayTextAndComparesByValue) {
  const auto error = PackageError::invalid("duplicate physical tile 3");
  EXPECT_EQ(fmt::format("{}", error), "invalid package: duplicate physical tile 3");
  EXPECT_EQ(error, PackageError::invalid("duplicate physical tile 3"));
  EXPECT_NE(error, PackageError::invalid("duplicate physical tile 4"));
  // The same payload text in different variants still compares unequal.
  EXPECT_NE(PackageError(PackageError::Utf8{"x"}), PackageError(PackageError::SchemaEnum{"x"}));
}

}  // namespace
}  // namespace kez::package
