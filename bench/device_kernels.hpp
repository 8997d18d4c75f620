#pragma once

// The device kernels built with the SDK stand-in of the build tree, for the
// suites that package real graphs. Built once, before timing.

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "kez/elf/toolchain.hpp"

namespace kez::bench {

namespace fs = std::filesystem;

namespace detail {

inline std::vector<std::uint8_t> read_object(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A fresh work directory, or an empty path with `failure` set.
inline fs::path work_directory(std::string& failure) {
  std::string pattern = (fs::temp_directory_path() / "kez-bench-kernels-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    failure = "cannot create a work directory";
    return {};
  }
  return pattern;
}

}  // namespace detail

// The static runtime and add_u32 objects, in link order; empty on failure.
inline std::vector<std::vector<std::uint8_t>> device_kernels(std::string& failure) {
  const fs::path work = detail::work_directory(failure);
  if (work.empty()) {
    return {};
  }
  auto built = elf::Toolchain::from_sdk(KEZ_SDK_ROOT)
                   .build_kernels(elf::device_kernel_sources(KEZ_DEVICE_DIR), work);
  std::error_code ignored;
  fs::remove_all(work, ignored);
  if (!built) {
    failure = built.error().message();
    return {};
  }
  return std::move(*built);
}

// One kernel object assembled from `text`; empty on failure.
inline std::vector<std::uint8_t> kernel_from_text(const std::string& text, const std::string& name,
                                                  std::string& failure) {
  const fs::path work = detail::work_directory(failure);
  if (work.empty()) {
    return {};
  }
  const fs::path source = work / (name + ".S");
  std::ofstream(source) << text;
  const auto artifact = elf::Toolchain::from_sdk(KEZ_SDK_ROOT).compile(source, work, name, {});
  std::vector<std::uint8_t> object;
  if (artifact) {
    object = detail::read_object(artifact->object);
  } else {
    failure = artifact.error().message();
  }
  std::error_code ignored;
  fs::remove_all(work, ignored);
  return object;
}

}  // namespace kez::bench
