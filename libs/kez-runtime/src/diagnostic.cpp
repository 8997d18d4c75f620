/*
 * Runs a diagnostic application on a device and returns the words of each of its output bindings,
 * optionally passing host data in and out through host pages. The four public entry points differ
 * only in whether they open the device from a path and whether host data is given. Each one goes
 * through plan_run and then run_opened. run_opened initializes the device, replays the
 * configuration, loads the application, applies its config writes, attaches a host session when
 * there are host pages and writes host inputs. It then starts the graph, waits for every output
 * tile to trap, checks the completion word and reads the bindings and host outputs. Every failure
 * becomes an Error value, and timeouts on the device carry supervisor and host source snapshots in
 * their text.
 */
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <set>
#include <vector>

#include "host_data.hpp"
#include "kez/base/checked.hpp"
#include "kez/base/log.hpp"
#include "kez/driver/host_session.hpp"
#include "kez/driver/loader.hpp"
#include "kez/runtime/diagnostic.hpp"

namespace kez::runtime {

namespace {

using namespace std::chrono_literals;
using driver::Device;

constexpr kez::log::Target runtime_log{"kez_runtime"};
// Each external sync phase gets its own ten seconds, so a run with N external syncs may wait up to
// (N - 1) × 10 s in start alone.
constexpr std::chrono::seconds kExternalSyncTimeout = 10s;
// One deadline for the whole completion poll across all output tiles, measured on the device
// clock.
constexpr std::chrono::seconds kCompletionTimeout = 10s;

template <class T>
using Outcome = tl::expected<T, Error>;

// Both pointers point into the Application passed to plan_run, so that application must outlive
// the plan.
struct RunPlan {
  const package::EntryPoint* entry;
  const package::RegionSlice* completion;
};

// Only the first binding named kCompletionBinding is considered: if it has no slices the loop
// breaks and the run is rejected, even when a later binding has the same name. The plan uses the
// first entry point and the first slice of that binding.
Outcome<RunPlan> plan_run(const package::Application& app) {
  if (app.entry_points.empty()) {
    return tl::unexpected(make_error(Error::Input{}, "application has no entry point"));
  }
  for (const package::Binding& binding : app.outputs) {
    if (binding.name == kCompletionBinding) {
      if (binding.slices.empty()) {
        break;
      }
      return RunPlan{&app.entry_points.front(), &binding.slices.front()};
    }
  }
  return tl::unexpected(
      make_error(Error::Input{}, "application has no runtime completion binding"));
}

// Converts a driver error into the runtime's Error through error_from, keeping the shape every
// caller returns.
tl::unexpected<Error> driver_failure(const driver::DriverError& error) {
  return tl::unexpected(error_from(error));
}

// Physical tile numbers must fit in 16 bits; for example, tile 70000 yields an Input error rather
// than wrapping to 4464.
Outcome<std::uint16_t> tile_number(std::uint32_t tile) {
  if (auto narrowed = base::checked_narrow<std::uint16_t>(tile)) {
    return *narrowed;
  }
  return tl::unexpected(
      make_error(Error::Input{}, fmt::format("tile {} is not a physical tile number", tile)));
}

// Both summaries drive the device; take them in the order they are shown
// (argument evaluation order is unspecified).
std::string snapshots(const Device& device, const package::Application& app) {
  const std::string supervisor = supervisor_state_summary(device, app);
  const std::string outputs = host_source_summary(device, app);
  return fmt::format("supervisor states: {}; device outputs: {}", supervisor, outputs);
}

// The handshake is: host buffer config, sync mark 1, local mark 1. Then, for each further phase,
// wait for the device to clear the sync register to 0 and write 1 again.
Outcome<void> start(const Device& device, const package::Application& app,
                    const package::EntryPoint& entry) {
  auto started =
      device.write_config(driver::kHostBufferConfigRegister, driver::kHostBufferConfigValue)
          .and_then([&] { return device.write_sync_mark(driver::kHspExternalSyncRegister, 1); })
          .and_then([&] { return device.set_mark(1); });
  if (!started) {
    return driver_failure(started.error());
  }
  // For example, external_syncs = 3 runs phases 1 and 2, which means two waits and two extra
  // marks; a value of 0 or 1 skips the loop.
  for (std::uint32_t phase = 1; phase < entry.external_syncs; ++phase) {
    if (auto waited = device.wait_mark(driver::kHspExternalSyncRegister, 0, kExternalSyncTimeout);
        !waited) {
      // The text adds the device snapshots; the failed wait stays the cause.
      return tl::unexpected(Error{Error::Device{},
                                  fmt::format("diagnostic external sync phase {}: {}; {}", phase,
                                              waited.error().message(), snapshots(device, app)),
                                  Cause{waited.error()}});
    }
    if (auto marked = device.write_sync_mark(driver::kHspExternalSyncRegister, 1); !marked) {
      return driver_failure(marked.error());
    }
  }
  return {};
}

// Collects the distinct tiles of every output slice, including the completion binding's tile. A
// bad tile number fails before any polling starts.
Outcome<void> wait_for_completion(const Device& device, const package::Application& app) {
  const auto deadline = device.now() + kCompletionTimeout;
  std::set<std::uint16_t> tiles;
  for (const package::Binding& binding : app.outputs) {
    for (const package::RegionSlice& slice : binding.slices) {
      auto number = tile_number(slice.tile);
      if (!number) {
        return tl::unexpected(std::move(number.error()));
      }
      tiles.insert(*number);
    }
  }
  // Each round checks tiles in ascending order and stops at the first tile that has not trapped.
  // An empty tile set returns at once. The deadline is checked only after a failed round, so at
  // least one full round always runs.
  while (true) {
    bool all_reached = true;
    for (const std::uint16_t tile : tiles) {
      auto reached = completion_reached(device, tile);
      if (!reached) {
        return driver_failure(reached.error());
      }
      if (!*reached) {
        all_reached = false;
        break;
      }
    }
    if (all_reached) {
      return {};
    }
    if (device.now() >= deadline) {
      return tl::unexpected(make_error(
          Error::Device{},
          "diagnostic graph did not reach its completion trap; " + snapshots(device, app)));
    }
    // The sleep uses the device's own clock, the same clock that now() and the deadline use.
    device.sleep(driver::kPollInterval);
  }
}

// The flat result is as long as the furthest slice end, and bytes no slice covers stay zero. For
// example, slices [0, 8) and [16, 20) give total 20, which is 5 words, and word 2 stays 0.
Outcome<std::vector<std::uint32_t>> read_binding(const Device& device,
                                                 const package::Binding& binding) {
  std::uint64_t total = 0;
  for (const package::RegionSlice& slice : binding.slices) {
    // Slice ends are summed with an overflow check, so a huge size cannot wrap into a small total.
    const auto end = base::checked_add(slice.file_offset, slice.size);
    if (!end) {
      return tl::unexpected(
          make_error(Error::Input{}, fmt::format("binding {} slice is too large", binding.name)));
    }
    total = std::max(total, *end);
  }
  // The words are gathered in host memory; a binding beyond 32 bits of bytes
  // is a corrupt offset, not data to allocate for.
  if (total > std::numeric_limits<std::uint32_t>::max()) {
    return tl::unexpected(
        make_error(Error::Input{}, fmt::format("binding {} slice is too large", binding.name)));
  }
  // Every slice is read before the binding's flat words are allocated: what
  // the tiles hold bounds the reads, while a damaged offset could otherwise
  // allocate gigabytes for a run that then fails on its first read.
  std::vector<std::vector<std::uint32_t>> slice_words;
  slice_words.reserve(binding.slices.size());
  for (const package::RegionSlice& slice : binding.slices) {
    // Offsets, sizes and tile addresses must all be multiples of four because the device is read a
    // whole word at a time.
    if (slice.file_offset % 4 != 0 || slice.size % 4 != 0 || slice.tile_address % 4 != 0) {
      return tl::unexpected(
          make_error(Error::Input{}, fmt::format("binding {} is not word aligned", binding.name)));
    }
    auto tile = tile_number(slice.tile);
    if (!tile) {
      return tl::unexpected(std::move(tile.error()));
    }
    std::vector<std::uint32_t>& read = slice_words.emplace_back();
    for (std::uint64_t offset = 0; offset < slice.size; offset += 4) {
      // Each word address is checked against 32 bits; for example, tile_address 0xFFFFFFFC with
      // size 8 fails on its second word.
      const auto address = base::checked_narrow<std::uint32_t>(slice.tile_address + offset);
      if (!address) {
        return tl::unexpected(
            make_error(Error::Input{}, fmt::format("binding {} slice is too large", binding.name)));
      }
      auto word = device.read_tile_word(*tile, *address);
      if (!word) {
        return driver_failure(word.error());
      }
      read.push_back(*word);
    }
  }
  // Rounds up to whole words: 20 bytes give 5 words and 22 bytes would give 6.
  std::vector<std::uint32_t> words(total / 4 + (total % 4 != 0 ? 1 : 0), 0);
  // Slices are copied in package order, so where two slices overlap, the later one's words win.
  for (std::size_t index = 0; index < binding.slices.size(); ++index) {
    const std::vector<std::uint32_t>& read = slice_words[index];
    std::copy(read.begin(), read.end(),
              words.begin() + static_cast<std::ptrdiff_t>(binding.slices[index].file_offset / 4));
  }
  return words;
}

// `host`: the host data of a run with host data, else null.
Outcome<DiagnosticResults> run_opened(const Device& device, const package::Application& app,
                                      const RunPlan& plan, const HostData* host,
                                      std::span<const std::uint8_t> bootloader,
                                      std::span<const std::uint8_t> configuration) {
  // The device must be initialized before the configuration is replayed; the second step runs only
  // if the first succeeded.
  if (auto r =
          device.initialize().and_then([&] { return device.replay_configuration(configuration); });
      !r) {
    return driver_failure(r.error());
  }
  {
    // The loader lives only inside this block, so it is released once the application is loaded
    // and before the config writes and the run.
    auto loader = driver::Loader::create(device, bootloader);
    if (!loader) {
      return driver_failure(loader.error());
    }
    if (auto loaded = loader->load(app, 0); !loaded) {
      return driver_failure(loaded.error());
    }
  }
  // Device config writes are applied after loading, in package order, and the first failure stops
  // the run.
  for (const package::DeviceConfigWrite& write : app.device_config_writes) {
    if (auto r = device.write_config(write.offset, write.value); !r) {
      return driver_failure(r.error());
    }
  }
  // Lives until the results are read; destroyed before the device.
  std::optional<driver::HostSession> session;
  // A session exists only when the application declares host pages; without host data it is still
  // attached but left unused.
  if (!app.host_exchange.pages.empty()) {
    auto created = driver::HostSession::create(device, app.host_exchange);
    if (!created) {
      return driver_failure(created.error());
    }
    session.emplace(std::move(*created));
    if (auto attached = session->attach(); !attached) {
      return driver_failure(attached.error());
    }
  }
  const package::HostCall* call = nullptr;
  // For a run with host data, the host call for the entry point is looked up first, then a session
  // is required. The inputs are written before start so that the tiles find them when they run.
  if (host != nullptr) {
    auto found = host_call_of(app, *plan.entry);
    if (!found) {
      return tl::unexpected(std::move(found.error()));
    }
    call = *found;
    if (!session) {
      return tl::unexpected(
          make_error(Error::Input{}, "application has no host pages for its host data"));
    }
    if (auto written = write_host_inputs(*session, app, *call, *host); !written) {
      return tl::unexpected(std::move(written.error()));
    }
  }
  if (auto started = start(device, app, *plan.entry); !started) {
    return tl::unexpected(std::move(started.error()));
  }
  if (auto completed = wait_for_completion(device, app); !completed) {
    return tl::unexpected(std::move(completed.error()));
  }
  auto completion_tile = tile_number(plan.completion->tile);
  if (!completion_tile) {
    return tl::unexpected(std::move(completion_tile.error()));
  }
  // Every tile having trapped is not enough: the completion word must be exactly 1, otherwise the
  // trap came before the store and the run fails with a Verification error.
  auto completion = device.read_tile_word(*completion_tile, plan.completion->tile_address);
  if (!completion) {
    return driver_failure(completion.error());
  }
  if (*completion != 1) {
    return tl::unexpected(make_error(
        Error::Verification{}, "diagnostic completion rendezvous preceded the completion store"));
  }
  DiagnosticResults results;
  // Every output binding is read, the completion binding included; if two bindings share a name,
  // the later one replaces the earlier.
  for (const package::Binding& binding : app.outputs) {
    auto words = read_binding(device, binding);
    if (!words) {
      return tl::unexpected(std::move(words.error()));
    }
    runtime_log.debug("read diagnostic binding",
                      {{"binding", binding.name}, {"words", words->size()}});
    results.bindings.insert_or_assign(binding.name, std::move(*words));
  }
  // call is set only after the session check passed, so session is engaged here.
  if (call != nullptr) {
    auto read = read_host_outputs(*session, app, *call, *host);
    if (!read) {
      return tl::unexpected(std::move(read.error()));
    }
    results.host_outputs = std::move(*read);
  }
  return results;
}

// The plan is checked before interrupt signals are blocked or the device is opened, so an unusable
// application never touches the device. The device is a local value, so it is closed when this
// function returns, after run_opened's session has been destroyed.
Outcome<DiagnosticResults> open_and_run(const package::Application& app, const HostData* host,
                                        std::span<const std::uint8_t> bootloader,
                                        std::span<const std::uint8_t> configuration,
                                        std::string_view device_path) {
  auto plan = plan_run(app);
  if (!plan) {
    return tl::unexpected(std::move(plan.error()));
  }
  if (auto blocked = driver::block_device_interrupt_signals(); !blocked) {
    return driver_failure(blocked.error());
  }
  auto device = Device::open(device_path);
  if (!device) {
    return driver_failure(device.error());
  }
  return run_opened(*device, app, *plan, host, bootloader, configuration);
}

// Uses the caller's already open device and blocks no signals.
Outcome<DiagnosticResults> run_on(const Device& device, const package::Application& app,
                                  const HostData* host, std::span<const std::uint8_t> bootloader,
                                  std::span<const std::uint8_t> configuration) {
  auto plan = plan_run(app);
  if (!plan) {
    return tl::unexpected(std::move(plan.error()));
  }
  return run_opened(device, app, *plan, host, bootloader, configuration);
}

}  // namespace

// A trap shows as context 0 in the exception state. A Timeout while reading that state counts as
// not yet reached, so polling goes on, while any other driver error ends the wait.
tl::expected<bool, driver::DriverError> completion_reached(const Device& device,
                                                           std::uint16_t physical_tile) {
  auto state = device.tile_context_state(physical_tile, 0);
  if (!state) {
    if (state.error().is<driver::DriverError::Timeout>()) {
      return false;
    }
    return tl::unexpected(std::move(state.error()));
  }
  return *state == driver::kContextException;
}

// Runs without host data, opening the device at device_path for this run only.
tl::expected<DiagnosticResults, Error> run_diagnostic(const package::Application& app,
                                                      std::span<const std::uint8_t> bootloader,
                                                      std::span<const std::uint8_t> configuration,
                                                      std::string_view device_path) {
  return open_and_run(app, nullptr, bootloader, configuration, device_path);
}

tl::expected<DiagnosticResults, Error> run_diagnostic_on(
    const Device& device, const package::Application& app, std::span<const std::uint8_t> bootloader,
    std::span<const std::uint8_t> configuration) {
  return run_on(device, app, nullptr, bootloader, configuration);
}

// host is used only for this call and must stay valid until it returns.
tl::expected<DiagnosticResults, Error> run_with_host_data(
    const package::Application& app, const HostData& host, std::span<const std::uint8_t> bootloader,
    std::span<const std::uint8_t> configuration, std::string_view device_path) {
  return open_and_run(app, &host, bootloader, configuration, device_path);
}

tl::expected<DiagnosticResults, Error> run_with_host_data_on(
    const Device& device, const package::Application& app, const HostData& host,
    std::span<const std::uint8_t> bootloader, std::span<const std::uint8_t> configuration) {
  return run_on(device, app, &host, bootloader, configuration);
}

}  // namespace kez::runtime
