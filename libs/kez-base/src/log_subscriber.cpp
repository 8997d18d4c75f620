/*
 * Installs one process-wide Subscriber that filters events and writes them through an spdlog
 * logger with a UTC timestamp pattern. Target::enabled and Target::emit read the installed
 * pointer. Before install_subscriber succeeds, both do nothing. After it succeeds, each emitted
 * Event is filtered again by Subscriber::write. It is then rendered as text or as JSON members and
 * spliced into the logger's pattern after the timestamp.
 */
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <atomic>

#include "kez/base/log_subscriber.hpp"

namespace kez::log {
namespace {

// Set at most once by install_subscriber and never cleared, so a loaded pointer stays valid for
// the rest of the process.
std::atomic<Subscriber*> installed{nullptr};

constexpr std::string_view kTimePattern = "%Y-%m-%dT%H:%M:%S.%fZ";

std::string pattern_for(Format format) {
  if (format == Format::Json) {
    // Doubled braces are literal braces for fmt. This yields {"timestamp":"<time>",%v}, where %v
    // receives the braceless members from render_json_members.
    return fmt::format("{{\"timestamp\":\"{}\",%v}}", kTimePattern);
  }
  return fmt::format("{} %v", kTimePattern);
}

}  // namespace

Subscriber::Subscriber(Filter filter, Format format, std::shared_ptr<spdlog::sinks::sink> sink)
    : filter_(std::move(filter)), format_(format) {
  if (!sink) {
    // Without a sink, output goes to standard output.
    sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  }
  logger_ = std::make_shared<spdlog::logger>("kez", std::move(sink));
  logger_->set_formatter(std::make_unique<spdlog::pattern_formatter>(
      pattern_for(format), spdlog::pattern_time_type::utc));
  // Filtering is ours; the logger passes everything and flushes each event so
  // that nothing is lost when a run stops abruptly.
  logger_->set_level(spdlog::level::trace);
  logger_->flush_on(spdlog::level::trace);
}

Subscriber::~Subscriber() = default;

void Subscriber::write(const Event& event) const {
  if (!enabled(event.target, event.level)) {
    return;
  }
  const std::string body =
      format_ == Format::Json ? render_json_members(event) : render_text(event);
  // The level is already part of the body, and filtering has been done, so a fixed spdlog level is
  // enough here.
  logger_->log(spdlog::level::info, "{}", body);
}

bool install_subscriber(std::unique_ptr<Subscriber> subscriber) {
  Subscriber* expected = nullptr;
  // Only the first call can swap nullptr for the new pointer. A later call returns false, and the
  // rejected subscriber is destroyed with its unique_ptr.
  if (!installed.compare_exchange_strong(expected, subscriber.get())) {
    return false;
  }
  (void)subscriber.release();  // lives until the process ends
  return true;
}

const Subscriber* installed_subscriber() { return installed.load(std::memory_order_acquire); }

bool Target::enabled(Level level) const {
  const Subscriber* subscriber = installed_subscriber();
  return subscriber != nullptr && subscriber->enabled(name_, level);
}

void Target::emit(Level level, std::string_view message, const Fields& fields) const {
  const Subscriber* subscriber = installed_subscriber();
  if (subscriber == nullptr) {
    return;
  }
  // Write applies the subscriber's filter, so callers need not check enabled first.
  subscriber->write(Event{level, name_, message, fields});
}

}  // namespace kez::log
