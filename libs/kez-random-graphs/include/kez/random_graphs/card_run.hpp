#pragma once

// One graph packaged by the stack and run on a fresh device, and the verdict
// on what came back against what the graph must produce. The program that
// runs the graphs says which device: the library opens what it is handed.

#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kez/driver/device.hpp"
#include "kez/random_graphs/expectation.hpp"
#include "kez/runtime/error.hpp"
#include "kez/runtime/executable_graph.hpp"

namespace kez::random_graphs {

// Opens a fresh device for one graph's run (a new card each time).
using DeviceOpener = std::function<tl::expected<driver::Device, driver::DriverError>()>;

// What every run needs, made once: the device kernels built with the SDK,
// its bootloader, the card's captured configuration and how to open the card.
struct CardSetup {
  std::vector<std::vector<std::uint8_t>> kernels;
  std::vector<std::uint8_t> bootloader;
  std::vector<std::uint8_t> configuration;
  DeviceOpener open_device;
};

// Builds the kernels of `device_directory` with the SDK at `sdk_root` in a
// temporary directory that is removed again, and reads the SDK's bootloader
// and the `configuration` file; each run opens its device with `open_device`.
[[nodiscard]] tl::expected<CardSetup, std::string> prepare_card(
    const std::filesystem::path& sdk_root, const std::filesystem::path& device_directory,
    const std::filesystem::path& configuration, DeviceOpener open_device);

// What the stack made of a graph: the error of its packaging or of its run
// (told apart by kind), or the words read back.
struct Outcome {
  std::optional<runtime::Error> error;
  std::map<std::string, std::vector<std::uint32_t>> bindings;
  std::map<std::string, std::vector<std::uint32_t>> host_outputs;
};

// A graph with host bindings runs with its host data (host_data.hpp).
[[nodiscard]] Outcome run_on_card(const CardSetup& setup, const runtime::ExecutableGraph& graph);

struct Verdict {
  enum class Kind {
    Passed,         // the run, or the error, is one the graph allows
    Unpredictable,  // the graph does not fix its answer (a generator fault)
    Failed,         // the stack or the card departs from the graph's meaning
  };
  Kind kind = Kind::Passed;
  // Passed by refusing the graph with an error it allows.
  bool refused = false;
  // The way a graph failed with numbers taken out, so that a smaller graph
  // can be seen to fail the same way.
  std::string signature;
  std::string detail;

  [[nodiscard]] bool passed() const { return kind == Kind::Passed; }
};

[[nodiscard]] Verdict judge(const Expectation& expectation, const Outcome& outcome);

// expect, run_on_card and judge; a graph that cannot be predicted is not run.
[[nodiscard]] Verdict check_on_card(const CardSetup& setup, const runtime::ExecutableGraph& graph);

}  // namespace kez::random_graphs
