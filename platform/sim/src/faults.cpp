/*
 * Parses a comma-separated fault list into a Faults value, one "name=value" entry at a time. Each
 * entry is trimmed and split at its first '='. The name is looked up in the fault_kinds table, and
 * the value, split on ':', goes to that kind's apply function, which writes its field through a
 * pointer to member. Parsing stops at the first entry that fails, and the Faults filled so far are
 * dropped. The same table feeds fault_descriptions, and kRequestNames feeds both request_named and
 * the ioctl help text.
 */
#include "faults.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fabric_timing.hpp"
#include "kez/base/text.hpp"
#include "kez/driver/records.hpp"

namespace kez::sim {
namespace {

namespace request = driver::ioctl;

// The order here is the order request_names lists them in the ioctl fault's help text.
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

// Names are matched exactly and case-sensitively; errno_value tries them before reading a number.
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

// Always returns at least one part: "" gives {""}, "a::b" gives {"a", "", "b"}, and a trailing
// separator gives a trailing empty part.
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

// The whole text must be a decimal number. A sign, a blank or trailing characters fail, and so
// does a value out of T's range (std::from_chars then reports result_out_of_range).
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
  // "1471" gives 1471, while "1472", "-1" and "x" give -1.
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
  // Numeric errnos must be 1..4095, so "0" and negative values are refused.
  if (!value || *value <= 0 || *value > 4095) {
    return std::nullopt;
  }
  return value;
}

using Arguments = std::vector<std::string_view>;

// One kind of fault: how it is written, what it does, what its value must
// be (the error message is "{name} takes {takes}") and how it is applied
// (false: the arguments do not fit).
struct FaultKind {
  std::string_view name;
  std::string syntax;
  std::string effect;
  std::string takes;  // empty: a flag, which takes no value
  // A refused entry leaves the Faults untouched, because every apply checks its arguments before
  // it writes.
  std::function<bool(Faults&, const Arguments&)> apply;
};

// Applies a fault that takes one physical tile to `set`.
std::function<bool(Faults&, const Arguments&)> tile_into(std::set<std::uint16_t> Faults::*set) {
  // The lambda takes exactly one argument; naming the same tile twice collapses in the set.
  return [set](Faults& faults, const Arguments& args) {
    const int tile = args.size() == 1 ? tile_number(args[0]) : -1;
    if (tile < 0) {
      return false;
    }
    (faults.*set).insert(static_cast<std::uint16_t>(tile));
    return true;
  };
}

// A later entry for the same field overwrites an earlier one: "open=EIO,open=EBUSY" ends with
// EBUSY.
std::function<bool(Faults&, const Arguments&)> errno_into(std::optional<int> Faults::*field) {
  return [field](Faults& faults, const Arguments& args) {
    const auto error = args.size() == 1 ? errno_value(args[0]) : std::nullopt;
    if (!error) {
      return false;
    }
    faults.*field = *error;
    return true;
  };
}

// Ignores the arguments; apply calls flag kinds only when no value was given.
std::function<bool(Faults&, const Arguments&)> flag(bool Faults::*field) {
  return [field](Faults& faults, const Arguments&) {
    faults.*field = true;
    return true;
  };
}

// Joins the names with ", ", with no separator before the first.
std::string request_names() {
  std::string names;
  for (const auto& [name, request] : kRequestNames) {
    names += names.empty() ? "" : ", ";
    names += name;
  }
  return names;
}

// Keeps the error text "supervisor-hang takes a physical tile below 1472" in step with kTileCount.
constexpr std::string_view kTile = "a physical tile below 1472";

// Built once on the first call as a function-local static; the vector's order is the order
// fault_descriptions reports.
const std::vector<FaultKind>& fault_kinds() {
  static const std::vector<FaultKind> kinds{
      {"open", "open=ERRNO", "opening the device fails with ERRNO", "an errno, e.g. open=ENODEV",
       errno_into(&Faults::open_errno)},
      {"map", "map=ERRNO", "mapping the configuration space fails with ERRNO",
       "an errno, e.g. map=ENODEV", errno_into(&Faults::map_errno)},
      {"ioctl", "ioctl=NAME:ERRNO",
       "the request fails with ERRNO (`EIO` or a number); names: " + request_names(),
       "a request name and an errno, e.g. ioctl=attach-buffer:EIO",
       [](Faults& faults, const Arguments& args) {
         // Exactly two parts are needed; the request name is resolved through request_named, so
         // only names in kRequestNames are accepted.
         const auto request = args.size() == 2 ? request_named(args[0]) : std::nullopt;
         const auto error = args.size() == 2 ? errno_value(args[1]) : std::nullopt;
         if (!request || !error) {
           return false;
         }
         // Keyed by request number, so a second entry for the same request replaces the first
         // errno.
         faults.failing_requests[*request] = *error;
         return true;
       }},
      {"icu-reply", "icu-reply", "the ICU answers its reset request wrongly", "",
       flag(&Faults::wrong_icu_reply)},
      {"autoloader-busy", "autoloader-busy", "the autoloader's busy bit never clears", "",
       flag(&Faults::autoloader_busy)},
      {"mark-stuck", "mark-stuck=N",
       "the mark of batch N is never cleared; with N `sentinel`, "
       "the execute sentinel is never acknowledged; with N `start`, the final mark is never "
       "cleared, though the tiles start",
       "a batch number, sentinel or start",
       [](Faults& faults, const Arguments& args) {
         if (args.size() != 1) {
           return false;
         }
         // The two words are tested before the number, so "sentinel" and "start" never reach
         // number<>.
         if (args[0] == "sentinel" || args[0] == "start") {
           (args[0] == "sentinel" ? faults.stuck_sentinel : faults.stuck_start) = true;
           return true;
         }
         const auto batch = number<std::uint32_t>(args[0]);
         if (batch) {
           faults.stuck_batches.insert(*batch);
         }
         return batch.has_value();
       }},
      {"supervisor-hang", "supervisor-hang=T",
       "tile T's completion trap does not stop its supervisor", std::string(kTile),
       tile_into(&Faults::hung_supervisors)},
      {"worker-exception", "worker-exception=T[:C]",
       "worker 1 of tile T stops on exception C (default 8) when its supervisor first reaches "
       "the barrier, which then waits for it for ever",
       "a physical tile and an optional exception code 1..15",
       [](Faults& faults, const Arguments& args) {
         const int tile = !args.empty() && args.size() <= 2 ? tile_number(args[0]) : -1;
         // With only a tile, the code defaults to 8. A code above 255 already fails
         // number<std::uint8_t>, and the test below narrows it to 1..15.
         const auto code = args.size() == 2 ? number<std::uint8_t>(args[1]) : std::uint8_t{8};
         if (tile < 0 || !code || *code == 0 || *code > 15) {
           return false;
         }
         // A later entry for the same tile replaces its code.
         faults.worker_exceptions[static_cast<std::uint16_t>(tile)] = *code;
         return true;
       }},
      {"drop-stores", "drop-stores=T",
       "tile T's word stores do nothing (its completion word "
       "stays 0)",
       std::string(kTile), tile_into(&Faults::dropped_stores)},
      {"tdi-fail", "tdi-fail=T", "every instruction through tile T's debug window fails",
       std::string(kTile), tile_into(&Faults::failing_debug_tiles)},
      {"tdi-busy", "tdi-busy=T", "every instruction through tile T's debug window stays executing",
       std::string(kTile), tile_into(&Faults::busy_debug_tiles)},
      {"no-stop", "no-stop=T", "run-break stops no context of tile T", std::string(kTile),
       tile_into(&Faults::unstoppable_tiles)},
      {"flip", "flip=T:N:B", "bit B of the N-th word tile T captures (from 0) is flipped",
       "a physical tile, a word index and a bit 0..31",
       [](Faults& faults, const Arguments& args) {
         const int tile = args.size() == 3 ? tile_number(args[0]) : -1;
         const auto word = args.size() == 3 ? number<std::uint64_t>(args[1]) : std::nullopt;
         const auto bit = args.size() == 3 ? number<std::uint32_t>(args[2]) : std::nullopt;
         if (tile < 0 || !word || !bit || *bit > 31) {
           return false;
         }
         // A multimap, so one tile may carry several flips, even identical ones.
         faults.flips.emplace(static_cast<std::uint16_t>(tile), BitFlip{*word, *bit});
         return true;
       }},
  };
  return kinds;
}

// Applies one "name=value" entry; the reason on failure.
std::optional<std::string> apply(Faults& faults, std::string_view name, std::string_view value,
                                 bool has_value) {
  const auto& kinds = fault_kinds();
  const auto kind =
      std::find_if(kinds.begin(), kinds.end(), [&](const FaultKind& k) { return k.name == name; });
  if (kind == kinds.end()) {
    return "unknown fault";
  }
  // For a flag, any '=' counts as a value, even an empty one: "icu-reply=" is refused.
  if (kind->takes.empty()) {
    if (has_value) {
      return std::string(name) + " takes no value";
    }
    kind->apply(faults, {});
    return std::nullopt;
  }
  // An empty value splits into one empty argument, which every kind that takes a value refuses.
  if (!has_value || !kind->apply(faults, split(value, ':'))) {
    return std::string(name) + " takes " + kind->takes;
  }
  return std::nullopt;
}

}  // namespace

std::vector<FaultDescription> fault_descriptions() {
  std::vector<FaultDescription> descriptions;
  for (const auto& kind : fault_kinds()) {
    descriptions.push_back({kind.syntax, kind.effect});
  }
  return descriptions;
}

std::optional<std::uint64_t> request_named(std::string_view name) {
  for (const auto& [known, request] : kRequestNames) {
    if (known == name) {
      return request;
    }
  }
  return std::nullopt;
}

// A text of blanks only yields the default Faults, with nothing injected.
tl::expected<Faults, FaultError> parse_faults(std::string_view text) {
  Faults faults;
  if (base::trim_blanks(text).empty()) {
    return faults;
  }
  // An empty entry, as in "open=EIO,,map=EIO", has an empty name and fails as an unknown fault.
  for (const auto raw : split(text, ',')) {
    const auto entry = base::trim_blanks(raw);
    const auto equals = entry.find('=');
    const auto name = entry.substr(0, equals);
    const auto value =
        equals == std::string_view::npos ? std::string_view{} : entry.substr(equals + 1);
    if (auto reason = apply(faults, name, value, equals != std::string_view::npos)) {
      // Reports the trimmed entry and discards every fault already applied.
      return tl::unexpected(FaultError{std::string(entry), std::move(*reason)});
    }
  }
  return faults;
}

}  // namespace kez::sim
