#pragma once

#include <optional>
#include <string_view>

#include "kez/base/log_subscriber.hpp"

namespace kez::runtime {

struct TracingConfig {
  log::Filter filter;
  log::Format format = log::Format::Text;
  bool operator==(const TracingConfig&) const = default;
};

// The configuration from the values of SPDLOG_LEVEL and KEZ_LOG_FORMAT
// (nothing when a variable is unset): an absent or unparsable filter means
// "info"; only exactly "json" selects JSON.
[[nodiscard]] TracingConfig tracing_config(std::optional<std::string_view> filter_variable,
                                           std::optional<std::string_view> format_variable);

// Installs the process-wide log subscriber from the environment, writing to
// standard output. Never fails; a second call keeps the first subscriber.
void init_tracing();

}  // namespace kez::runtime
