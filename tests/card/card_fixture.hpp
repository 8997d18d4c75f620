#pragma once

// What the tests of the card with the stack share: the device kernels and
// the bootloader of this build tree's SDK stand-in, the card's captured
// configuration, packaged acceptance cases and a device opened on a fresh card.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "../../libs/kez-runtime/tests/device_kernels.hpp"
#include "kez/acceptance/acceptance.hpp"
#include "kez/driver/device.hpp"
#include "kez/runtime/package_graph.hpp"
#include "kez/sim/card.hpp"

namespace kez::sim::test {

inline std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::vector<std::uint8_t> sdk_bootloader() {
  return read_file(std::filesystem::path(KEZ_SDK_ROOT) / "bin/kez/tile_bootloader_kez2.elf");
}

// The card's captured configuration, as this build tree made it.
inline const std::vector<std::uint8_t>& captured_configuration() {
  static const std::vector<std::uint8_t> bytes = read_file(KEZ_SIM_CONFIGURATION);
  return bytes;
}

// A configuration file without register writes: a card that is loaded after
// it never reaches its operating configuration.
inline const std::vector<std::uint8_t> kEmptyConfiguration{'K', 'E', 'Z', 'C', 'F', 'G',
                                                           '1', 0,   0,   0,   0,   0};

inline tl::expected<driver::Device, driver::DriverError> open_card(
    std::shared_ptr<CardProbe> probe = nullptr) {
  return driver::Device::open_with(backend(std::move(probe)), kCardPath);
}

// The words the acceptance case predicts for each of its outputs.
inline std::map<std::string, std::vector<std::uint32_t>> expected_outputs(
    const acceptance::AcceptanceCase& made) {
  std::map<std::string, std::vector<std::uint32_t>> expected;
  for (const auto& output : made.graph.outputs) {
    if (output.name == "sum") {
      expected[output.name] = {made.expected_sum};
    } else if (output.name == "permutation") {
      expected[output.name] = made.expected_permutation;
    } else {
      expected[output.name] = made.expected_multicast;
    }
  }
  expected[std::string(runtime::kCompletionBinding)] = {1};
  return expected;
}

// An acceptance case packaged with the given kernels, and the slice of its
// completion word.
struct PackagedCase {
  package::Application app;
  package::RegionSlice completion;
};

inline tl::expected<PackagedCase, std::string> package_case(
    std::string_view name, const std::vector<std::vector<std::uint8_t>>& objects) {
  const auto made = acceptance::acceptance_case(name);
  if (!made) {
    return tl::unexpected(made.error().message);
  }
  auto app = runtime::package_graph(made->graph, objects);
  if (!app) {
    return tl::unexpected(app.error().message);
  }
  for (const auto& output : app->outputs) {
    if (output.name == runtime::kCompletionBinding && !output.slices.empty()) {
      return PackagedCase{std::move(*app), output.slices.front()};
    }
  }
  return tl::unexpected("the " + std::string(name) + " case has no completion binding");
}

// Builds the device kernels once per suite.
template <class Base = ::testing::Test>
using WithDeviceKernels = runtime::testing::WithDeviceKernels<Base>;

}  // namespace kez::sim::test
