/*
 * Prepares the card once, runs one graph on it and judges the result. prepare_card reads the
 * bootloader and the captured configuration and builds the device kernels. run_on_card packages a
 * graph with those kernels, opens a new device and runs it with or without host data, turning any
 * failure into Outcome::error. judge compares an Outcome with what expect worked out from the
 * graph alone, and check_on_card joins the two, skipping the card when the expectation has
 * unknowns. Failure signatures pass through shape_of so that a smaller graph failing the same way
 * gets the same signature.
 */
#include "kez/random_graphs/card_run.hpp"

#include <fmt/format.h>
#include <stdlib.h>

#include <cctype>
#include <system_error>
#include <utility>

#include "kez/base/file_io.hpp"
#include "kez/driver/device.hpp"
#include "kez/elf/toolchain.hpp"
#include "kez/random_graphs/host_data.hpp"
#include "kez/runtime/diagnostic.hpp"
#include "kez/runtime/package_graph.hpp"

namespace kez::random_graphs {
namespace {

// A message with its numbers replaced, and cut after its first line.
std::string shape_of(std::string_view message) {
  // Each run of digits becomes one '#', and so does "0x" with its hex digits, so "tile 12 at
  // 0x4c000" becomes "tile # at #"; the result is also cut to 160 characters.
  std::string shape;
  for (std::size_t i = 0; i < message.size() && message[i] != '\n';) {
    if (message.substr(i, 2) == "0x") {
      i += 2;
      while (i < message.size() && std::isxdigit(static_cast<unsigned char>(message[i])) != 0) {
        ++i;
      }
      shape += '#';
    } else if (std::isdigit(static_cast<unsigned char>(message[i])) != 0) {
      while (i < message.size() && std::isdigit(static_cast<unsigned char>(message[i])) != 0) {
        ++i;
      }
      shape += '#';
    } else {
      shape += message[i++];
    }
  }
  return shape.substr(0, 160);
}

std::string expected_errors(const Expectation& expectation) {
  std::string text;
  for (const auto& error : expectation.errors) {
    // Patterns are joined with " | " in the order the expectation lists them.
    text += (text.empty() ? "" : " | ") + error.text();
  }
  return text;
}

std::string words_text(const std::vector<std::uint32_t>& words, std::size_t from) {
  std::string text;
  // At most four words starting at index `from`, each as 0x-prefixed hex, such as "0x1 0x2a".
  for (std::size_t i = from; i < words.size() && i < from + 4; ++i) {
    text += fmt::format("{}{:#x}", text.empty() ? "" : " ", words[i]);
  }
  return text;
}

Verdict failed(std::string signature, std::string detail) {
  // The verdicts built here never count as refusals.
  return Verdict{Verdict::Kind::Failed, false, std::move(signature), std::move(detail)};
}

using Words = std::map<std::string, std::vector<std::uint32_t>>;

// The first of the expected outputs (or host outputs) that was not read back
// or holds other words.
std::optional<Verdict> compare(const Words& expected, const Words& read, std::string_view what) {
  // Only names in `expected` are checked; extra bindings that were read back are ignored.
  for (const auto& [name, words] : expected) {
    const auto found = read.find(name);
    if (found == read.end()) {
      return failed(fmt::format("{} missing", what),
                    fmt::format("{} {} was not read back", what, name));
    }
    if (found->second == words) {
      continue;
    }
    // first is the index of the first differing word, or the shorter length when one list is a
    // prefix of the other. differing counts mismatches only over the words both lists hold.
    std::size_t first = 0;
    while (first < words.size() && first < found->second.size() &&
           words[first] == found->second[first]) {
      ++first;
    }
    std::size_t differing = 0;
    for (std::size_t i = 0; i < std::min(words.size(), found->second.size()); ++i) {
      differing += words[i] != found->second[i] ? 1 : 0;
    }
    // The completion word gets its own signature, so a run that did not complete is told apart
    // from wrong data in an output.
    return failed(
        name == runtime::kCompletionBinding ? "completion word differs"
                                            : fmt::format("{} words differ", what),
        fmt::format("{} {}: {} of {} words differ, first at word {}: read {}, expected {}", what,
                    name, differing, words.size(), first, words_text(found->second, first),
                    words_text(words, first)));
  }
  return std::nullopt;
}

}  // namespace

tl::expected<CardSetup, std::string> prepare_card(const std::filesystem::path& sdk_root,
                                                  const std::filesystem::path& device_directory,
                                                  const std::filesystem::path& configuration,
                                                  DeviceOpener open_device) {
  namespace fs = std::filesystem;
  CardSetup setup;
  setup.open_device = std::move(open_device);
  // Each step stops at its first failure, with the error text prefixed by what was being read.
  auto bootloader = base::read_file(sdk_root / "bin/kez/tile_bootloader_kez2.elf");
  if (!bootloader) {
    return tl::unexpected("the bootloader of the SDK: " + bootloader.error());
  }
  setup.bootloader = std::move(*bootloader);
  auto captured = base::read_file(configuration);
  if (!captured) {
    return tl::unexpected("the card's captured configuration: " + captured.error());
  }
  // The configuration's framing is checked here, so a malformed file stops the setup before any
  // graph runs.
  if (auto framing = driver::Device::check_configuration(*captured); !framing) {
    return tl::unexpected(fmt::format("the card's captured configuration: {}: {}",
                                      configuration.string(), framing.error()));
  }
  setup.configuration = std::move(*captured);

  // mkdtemp replaces the XXXXXX in place, so pattern then names the created directory. That
  // directory is removed whether or not the build succeeded.
  std::string pattern = (fs::temp_directory_path() / "kez-random-kernels-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    return tl::unexpected(std::string("cannot create a work directory for the kernels"));
  }
  auto built = elf::Toolchain::from_sdk(sdk_root).build_kernels(
      elf::device_kernel_sources(device_directory), pattern);
  std::error_code ignored;
  fs::remove_all(pattern, ignored);
  if (!built) {
    return tl::unexpected(built.error().message());
  }
  setup.kernels = std::move(*built);
  return setup;
}

Outcome run_on_card(const CardSetup& setup, const runtime::ExecutableGraph& graph) {
  Outcome outcome;
  // Packaging happens before any device is opened, so a graph the stack refuses never touches the
  // card.
  const auto app = runtime::package_graph(graph, setup.kernels);
  if (!app) {
    outcome.error = app.error();
    return outcome;
  }
  // Each graph gets whatever device the opener hands out now; an opening failure is carried as a
  // runtime error in the outcome.
  auto device = setup.open_device();
  if (!device) {
    outcome.error = runtime::error_from(device.error());
    return outcome;
  }
  // Graphs with host bindings run with the words host_data_of draws from their binding names; the
  // others go through the diagnostic run.
  const bool host = has_host_bindings(graph);
  auto results =
      host ? runtime::run_with_host_data_on(*device, *app, host_data_of(graph), setup.bootloader,
                                            setup.configuration)
           : runtime::run_diagnostic_on(*device, *app, setup.bootloader, setup.configuration);
  if (!results) {
    outcome.error = results.error();
    return outcome;
  }
  // On success, error stays empty and both maps hold what the run read back.
  outcome.bindings = std::move(results->bindings);
  outcome.host_outputs = std::move(results->host_outputs);
  return outcome;
}

Verdict judge(const Expectation& expectation, const Outcome& outcome) {
  // Unknowns win over any outcome, and the first of them becomes the detail.
  if (!expectation.unknowns.empty()) {
    return Verdict{Verdict::Kind::Unpredictable, false, "unpredictable",
                   expectation.unknowns.front()};
  }
  // The device's failures are the run's; every other kind is the stack
  // refusing the graph, which must be an error the graph allows.
  const auto* error = outcome.error ? &*outcome.error : nullptr;
  const bool run_failed = error != nullptr && (error->is<runtime::Error::Device>() ||
                                               error->is<runtime::Error::Verification>());
  // A refusal passes on the first allowed pattern it matches. Otherwise it is an unexpected error
  // when none was allowed and a wrong error when some were; both signatures keep only the
  // message's shape.
  if (error != nullptr && !run_failed) {
    const auto& message = error->message;
    for (const auto& expected : expectation.errors) {
      if (expected.matches(message)) {
        return Verdict{Verdict::Kind::Passed, true, {}, message};
      }
    }
    if (expectation.errors.empty()) {
      return failed("unexpected error: " + shape_of(message), message);
    }
    return failed("wrong error: " + shape_of(message),
                  fmt::format("expected {}, got {}", expected_errors(expectation), message));
  }
  // Reached with no error or with a failed run. When some error was certain, the graph got past
  // the stack and so fails, and the signature takes the last allowed pattern.
  if (!expectation.may_run) {
    return failed(
        "missing error: " + shape_of(expectation.errors.back().text()),
        fmt::format("packaged although the graph fails with {}", expected_errors(expectation)));
  }
  if (run_failed) {
    // The detail is capped at 4000 characters.
    return failed("run failed: " + shape_of(error->message), error->message.substr(0, 4000));
  }
  // Outputs are compared before host outputs, and the first difference found decides the verdict.
  if (auto differs = compare(expectation.outputs, outcome.bindings, "output")) {
    return std::move(*differs);
  }
  if (auto differs = compare(expectation.host_outputs, outcome.host_outputs, "host output")) {
    return std::move(*differs);
  }
  // A default Verdict is Passed and not refused, meaning a clean run with every word as expected.
  return Verdict{};
}

Verdict check_on_card(const CardSetup& setup, const runtime::ExecutableGraph& graph) {
  const auto expectation = expect(graph);
  // An unpredictable graph is judged against an empty Outcome, and judge then returns
  // Unpredictable without the card ever being opened.
  if (!expectation.unknowns.empty()) {
    return judge(expectation, Outcome{});
  }
  return judge(expectation, run_on_card(setup, graph));
}

}  // namespace kez::random_graphs
