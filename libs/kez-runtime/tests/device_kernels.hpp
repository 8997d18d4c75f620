#pragma once

// The two device kernels built with the SDK stand-in of the build tree, as
// the harness builds them, for tests that package with the real runtime.

#include <gtest/gtest.h>
#include <unistd.h>
#include <tl/expected.hpp>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "kez/elf/toolchain.hpp"

namespace kez::runtime::testing {

// Builds the device kernels in link order into a temporary directory that
// is removed again; the object bytes, or the text of the first failure.
inline tl::expected<std::vector<std::vector<std::uint8_t>>, std::string> build_device_kernels(
    const std::filesystem::path& sdk = KEZ_SDK_ROOT,
    const std::filesystem::path& device = KEZ_DEVICE_DIR) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "kez-runtime-kernels-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    return tl::unexpected(std::string("cannot create a work directory"));
  }
  const fs::path work = pattern;
  auto built =
      elf::Toolchain::from_sdk(sdk).build_kernels(elf::device_kernel_sources(device), work);
  std::error_code ignored;
  fs::remove_all(work, ignored);
  return std::move(built).map_error([](const elf::ElfError& error) { return error.message(); });
}

// Builds one kernel from assembly text, as build_device_kernels builds the
// real ones; the object bytes, or the text of the failure.
inline tl::expected<std::vector<std::uint8_t>, std::string> build_kernel_text(
    const std::string& text, const std::string& name,
    const std::filesystem::path& sdk = KEZ_SDK_ROOT) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "kez-runtime-kernel-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    return tl::unexpected(std::string("cannot create a work directory"));
  }
  const fs::path work = pattern;
  const fs::path source = work / (name + ".S");
  std::ofstream(source) << text;
  const auto artifact = elf::Toolchain::from_sdk(sdk).compile(source, work, name, {});
  tl::expected<std::vector<std::uint8_t>, std::string> result;
  if (artifact) {
    std::ifstream in(artifact->object, std::ios::binary);
    result = std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in),
                                       std::istreambuf_iterator<char>());
  } else {
    result = tl::unexpected(artifact.error().message());
  }
  std::error_code ignored;
  fs::remove_all(work, ignored);
  return result;
}

// A test fixture whose suite builds the device kernels once; every test
// fails at set-up when they could not be built.
template <class Base = ::testing::Test>
class WithDeviceKernels : public Base {
 protected:
  static void SetUpTestSuite() {
    auto built = build_device_kernels();
    if (built) {
      objects_ = std::move(*built);
    } else {
      failure_ = built.error();
    }
  }
  void SetUp() override { ASSERT_TRUE(failure_.empty()) << failure_; }

  static inline std::vector<std::vector<std::uint8_t>> objects_;
  static inline std::string failure_;
};

}  // namespace kez::runtime::testing
