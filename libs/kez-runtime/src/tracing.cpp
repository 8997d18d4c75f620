/*
 * Builds the process's log subscriber from two environment variables. tracing_config turns the
 * optional filter and format text into a TracingConfig, keeping the defaults for a filter that
 * does not parse or any format but "json"; init_tracing installs a subscriber from that config
 * unless one is already installed.
 */
#include "kez/runtime/tracing.hpp"

#include <cstdlib>
#include <memory>

namespace kez::runtime {
namespace {

std::optional<std::string_view> environment(const char* name) {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): single-threaded start-up
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string_view(value);
}

}  // namespace

TracingConfig tracing_config(std::optional<std::string_view> filter_variable,
                             std::optional<std::string_view> format_variable) {
  TracingConfig config;
  if (filter_variable) {
    if (auto filter = log::Filter::parse(*filter_variable)) {
      config.filter = std::move(*filter);
    }
  }
  // An empty optional compares unequal to "json" here, so an unset variable keeps the default
  // format.
  if (format_variable == "json") {
    config.format = log::Format::Json;
  }
  return config;
}

void init_tracing() {
  if (log::installed_subscriber() != nullptr) {
    return;
  }
  auto config = tracing_config(environment("SPDLOG_LEVEL"), environment("KEZ_LOG_FORMAT"));
  (void)log::install_subscriber(
      std::make_unique<log::Subscriber>(std::move(config.filter), config.format));
}

}  // namespace kez::runtime
