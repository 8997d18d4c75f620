#pragma once

// The device kernels built with the SDK stand-in of the build tree, for the
// suites that package real graphs. Built once, before timing.

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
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
  const auto toolchain = elf::Toolchain::from_sdk(KEZ_SDK_ROOT);
  std::vector<std::vector<std::uint8_t>> objects;
  for (const char* name : {"static_runtime", "add_u32"}) {
    const auto artifact =
        toolchain.compile(fs::path(KEZ_DEVICE_DIR) / (std::string(name) + ".S"), work, name, {});
    if (!artifact) {
      failure = artifact.error().message();
      objects.clear();
      break;
    }
    objects.push_back(detail::read_object(artifact->object));
  }
  std::error_code ignored;
  fs::remove_all(work, ignored);
  return objects;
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
