#include "faults.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <utility>
#include <vector>

#include "fabric_timing.hpp"
#include "kez/base/text.hpp"
#include "kez/driver/records.hpp"

namespace kez::sim {
namespace {

namespace request = driver::ioctl;

constexpr std::array<std::pair<std::string_view, std::uint64_t>, 11> kRequestNames{{
    {"attach", request::kAttach},
    {"set-id", request::kSetId},
    {"stop-monitoring", request::kStopMonitoring},
    {"start-monitoring", request::kStartMonitoring},
    {"accumulate-errors", request::kAccumulateErrors},
    {"notify-reset", request::kNotifyReset},
    {"set-secondary-id", request::kSetSecondaryId},
    {"mailbox", request::kMailbox},
    {"attach-buffer", request::kAttachBuffer},
    {"detach-buffer", request::kDetachBuffer},
    {"detach-all-buffers", request::kDetachAllBuffers},
}};

constexpr std::array<std::pair<std::string_view, int>, 14> kErrnoNames{{
    {"EACCES", EACCES},
    {"ENOTTY", ENOTTY},
    {"EPERM", EPERM},
    {"ENOENT", ENOENT},
    {"EIO", EIO},
    {"ENXIO", ENXIO},
    {"EBADF", EBADF},
    {"EAGAIN", EAGAIN},
    {"ENOMEM", ENOMEM},
    {"EFAULT", EFAULT},
    {"EBUSY", EBUSY},
    {"ENODEV", ENODEV},
    {"EINVAL", EINVAL},
    {"ETIMEDOUT", ETIMEDOUT},
}};

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) {
      return parts;
    }
    text.remove_prefix(at + 1);
  }
}

template <class T>
std::optional<T> number(std::string_view text) {
  T value{};
  const auto* end = text.data() + text.size();
  const auto [last, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc{} || last != end) {
    return std::nullopt;
  }
  return value;
}

// A physical tile of the card, or -1.
int tile_number(std::string_view text) {
  const auto tile = number<std::uint32_t>(text);
  return tile && *tile < kTileCount ? static_cast<int>(*tile) : -1;
}

std::optional<int> errno_value(std::string_view text) {
  for (const auto& [name, value] : kErrnoNames) {
    if (name == text) {
      return value;
    }
  }
  const auto value = number<int>(text);
  if (!value || *value <= 0 || *value > 4095) {
    return std::nullopt;
  }
  return value;
}

// Applies one "name=value" entry; the reason on failure.
std::optional<std::string> apply(Faults& faults, std::string_view name, std::string_view value,
                                 bool has_value) {
  const auto args = split(value, ':');
  const auto need = [&](std::size_t low, std::size_t high) {
    return has_value && args.size() >= low && args.size() <= high;
  };
  if (name == "icu-reply") {
    if (has_value) {
      return "icu-reply takes no value";
    }
    faults.wrong_icu_reply = true;
    return std::nullopt;
  }
  if (name == "autoloader-busy") {
    if (has_value) {
      return "autoloader-busy takes no value";
    }
    faults.autoloader_busy = true;
    return std::nullopt;
  }
  if (name == "mark-stuck") {
    if (need(1, 1) && (args[0] == "sentinel" || args[0] == "start")) {
      (args[0] == "sentinel" ? faults.stuck_sentinel : faults.stuck_start) = true;
      return std::nullopt;
    }
    const auto batch = need(1, 1) ? number<std::uint32_t>(args[0]) : std::nullopt;
    if (!batch) {
      return "mark-stuck takes a batch number, sentinel or start";
    }
    faults.stuck_batches.insert(*batch);
    return std::nullopt;
  }
  if (name == "open" || name == "map") {
    const auto error = need(1, 1) ? errno_value(args[0]) : std::nullopt;
    if (!error) {
      return std::string(name) + " takes an errno, e.g. " + std::string(name) + "=ENODEV";
    }
    (name == "open" ? faults.open_errno : faults.map_errno) = *error;
    return std::nullopt;
  }
  const std::map<std::string_view, std::set<std::uint16_t>*> tile_sets{
      {"supervisor-hang", &faults.hung_supervisors},
      {"tdi-fail", &faults.failing_debug_tiles},
      {"tdi-busy", &faults.busy_debug_tiles},
      {"no-stop", &faults.unstoppable_tiles},
      {"drop-stores", &faults.dropped_stores}};
  if (const auto set = tile_sets.find(name); set != tile_sets.end()) {
    const int tile = need(1, 1) ? tile_number(args[0]) : -1;
    if (tile < 0) {
      return std::string(name) + " takes a physical tile below 1472";
    }
    set->second->insert(static_cast<std::uint16_t>(tile));
    return std::nullopt;
  }
  if (name == "worker-exception") {
    const int tile = need(1, 2) ? tile_number(args[0]) : -1;
    const auto code = args.size() == 2 ? number<std::uint8_t>(args[1]) : std::uint8_t{8};
    if (tile < 0 || !code || *code == 0 || *code > 15) {
      return "worker-exception takes a physical tile and an optional exception code 1..15";
    }
    faults.worker_exceptions[static_cast<std::uint16_t>(tile)] = *code;
    return std::nullopt;
  }
  if (name == "ioctl") {
    const auto request = need(2, 2) ? request_named(args[0]) : std::nullopt;
    const auto error = need(2, 2) ? errno_value(args[1]) : std::nullopt;
    if (!request || !error) {
      return "ioctl takes a request name and an errno, e.g. ioctl=attach-buffer:EIO";
    }
    faults.failing_requests[*request] = *error;
    return std::nullopt;
  }
  if (name == "flip") {
    const int tile = need(3, 3) ? tile_number(args[0]) : -1;
    const auto word = need(3, 3) ? number<std::uint64_t>(args[1]) : std::nullopt;
    const auto bit = need(3, 3) ? number<std::uint32_t>(args[2]) : std::nullopt;
    if (tile < 0 || !word || !bit || *bit > 31) {
      return "flip takes a physical tile, a word index and a bit 0..31";
    }
    faults.flips.emplace(static_cast<std::uint16_t>(tile), BitFlip{*word, *bit});
    return std::nullopt;
  }
  return "unknown fault";
}

}  // namespace

std::optional<std::uint64_t> request_named(std::string_view name) {
  for (const auto& [known, request] : kRequestNames) {
    if (known == name) {
      return request;
    }
  }
  return std::nullopt;
}

tl::expected<Faults, FaultError> parse_faults(std::string_view text) {
  Faults faults;
  if (base::trim_blanks(text).empty()) {
    return faults;
  }
  for (const auto raw : split(text, ',')) {
    const auto entry = base::trim_blanks(raw);
    const auto equals = entry.find('=');
    const auto name = entry.substr(0, equals);
    const auto value =
        equals == std::string_view::npos ? std::string_view{} : entry.substr(equals + 1);
    if (auto reason = apply(faults, name, value, equals != std::string_view::npos)) {
      return tl::unexpected(FaultError{std::string(entry), std::move(*reason)});
    }
  }
  return faults;
}

}  // namespace kez::sim
