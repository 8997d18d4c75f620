#pragma once

// The process-wide receiver of log events: which events pass (a filter in the
// directive syntax "info,kez_runtime=debug") and how they are written (text or
// one JSON object per line). The target of an event is never written.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kez/base/log.hpp"

namespace spdlog {
class logger;
namespace sinks {
class sink;
}  // namespace sinks
}  // namespace spdlog

namespace kez::log {

struct Directive {
  std::string target;
  Level level = Level::Info;
  bool operator==(const Directive&) const = default;
};

struct Filter {
  Level default_level = Level::Info;
  std::vector<Directive> directives;  // later directives for the same target win

  // Parses comma-separated directives: a level ("info") sets the default,
  // "target=level" sets one target. Nothing when any directive is malformed.
  [[nodiscard]] static std::optional<Filter> parse(std::string_view text);
  [[nodiscard]] Level level_for(std::string_view target) const;
  [[nodiscard]] bool enabled(std::string_view target, Level level) const;
  bool operator==(const Filter&) const = default;
};

// Level names as filters write them: trace, debug, info, warn (warning),
// error (err), critical (treated as error) and off.
[[nodiscard]] std::optional<Level> parse_level(std::string_view text);
// Upper-case names as events show them: "TRACE", "DEBUG", "INFO", ...
[[nodiscard]] std::string_view level_name(Level level);

enum class Format { Text, Json };

class Subscriber {
 public:
  // Writes to `sink`; standard output when it is null.
  Subscriber(Filter filter, Format format, std::shared_ptr<spdlog::sinks::sink> sink = nullptr);
  ~Subscriber();
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  [[nodiscard]] bool enabled(std::string_view target, Level level) const {
    return filter_.enabled(target, level);
  }
  void write(const Event& event) const;
  [[nodiscard]] const Filter& filter() const { return filter_; }
  [[nodiscard]] Format format() const { return format_; }

 private:
  Filter filter_;
  Format format_;
  std::shared_ptr<spdlog::logger> logger_;
};

// Installs the process-wide subscriber. Returns false and keeps the earlier
// one when a subscriber is installed already; the subscriber lives until the
// process ends.
bool install_subscriber(std::unique_ptr<Subscriber> subscriber);
[[nodiscard]] const Subscriber* installed_subscriber();

// The event body as shown after the time: level, message and fields.
[[nodiscard]] std::string render_text(const Event& event);
// The event as JSON members without the time: "level", "message", "fields".
[[nodiscard]] std::string render_json_members(const Event& event);

}  // namespace kez::log
