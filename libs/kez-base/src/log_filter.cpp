/*
 * Parses log filter strings such as "info,kez_runtime=debug" into a default level plus per-target
 * directives, and decides whether an event passes. Filter::parse splits on commas and trims
 * blanks. A bare level sets the default. A "target=level" directive is appended in order of
 * appearance. Filter::enabled looks up the threshold for a target through level_for and compares
 * the event's level against it. parse_level and level_name convert between lowercase input names
 * and the uppercase names used in output.
 */
#include <array>
#include <utility>

#include "kez/base/log_subscriber.hpp"
#include "kez/base/text.hpp"

namespace kez::log {
namespace {

// Accepts only non-empty names made of ASCII letters, digits and "_-:.". A blank inside, as in
// "kez runtime", or an empty target, as in "=debug", rejects the whole filter.
bool valid_target(std::string_view target) {
  if (target.empty()) {
    return false;
  }
  for (const char c : target) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-' || c == ':' || c == '.';
    if (!word) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<Level> parse_level(std::string_view text) {
  // Matching is exact and case-sensitive, so "INFO" is rejected. "warning" is an alias for Warn,
  // and "err" and "critical" are aliases for Error. The empty string matches nothing, which is why
  // an empty directive such as the middle of "info,,debug" fails.
  static constexpr std::array<std::pair<std::string_view, Level>, 9> names{{
      {"trace", Level::Trace},
      {"debug", Level::Debug},
      {"info", Level::Info},
      {"warn", Level::Warn},
      {"warning", Level::Warn},
      {"error", Level::Error},
      {"err", Level::Error},
      {"critical", Level::Error},
      {"off", Level::Off},
  }};
  for (const auto& [name, level] : names) {
    if (name == text) {
      return level;
    }
  }
  return std::nullopt;
}

// Off, and any value not listed, falls out of the switch to "OFF".
std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
    case Level::Off:
      break;
  }
  return "OFF";
}

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter filter;
  // A blank whole string is rejected here. A blank piece between commas is rejected later, because
  // parse_level fails on it.
  if (base::trim_blanks(text).empty()) {
    return std::nullopt;
  }
  while (true) {
    // When no comma remains, substr(0, npos) takes the whole rest as the last directive.
    const auto comma = text.find(',');
    const auto directive = base::trim_blanks(text.substr(0, comma));
    const auto equals = directive.find('=');
    if (equals == std::string_view::npos) {
      const auto level = parse_level(directive);
      if (!level) {
        return std::nullopt;
      }
      // Several bare levels may appear, and the last one becomes the default.
      filter.default_level = *level;
    } else {
      const auto target = base::trim_blanks(directive.substr(0, equals));
      const auto level = parse_level(base::trim_blanks(directive.substr(equals + 1)));
      if (!level || !valid_target(target)) {
        return std::nullopt;
      }
      // Directives keep their input order, and level_for relies on that to let a later entry for
      // the same target win.
      filter.directives.push_back({std::string(target), *level});
    }
    if (comma == std::string_view::npos) {
      return filter;
    }
    // Drops the parsed directive and its comma. For example, "trace, kez_elf=debug" leaves "
    // kez_elf=debug", whose blank is trimmed on the next pass.
    text.remove_prefix(comma + 1);
  }
}

// Scans from the back, so for "kez_elf=debug,kez_elf=off" the result is Off. Targets must match
// exactly; a target with no directive gets the default.
Level Filter::level_for(std::string_view target) const {
  for (auto it = directives.rbegin(); it != directives.rend(); ++it) {
    if (it->target == target) {
      return it->level;
    }
  }
  return default_level;
}

bool Filter::enabled(std::string_view target, Level level) const {
  const Level threshold = level_for(target);
  // An Off threshold silences every level. Otherwise the comparison follows the order of Level's
  // enumerators: with an Info threshold a Debug event is dropped and a Warn event passes.
  return threshold != Level::Off && level >= threshold;
}

}  // namespace kez::log
