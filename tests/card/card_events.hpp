#pragma once

// The card's events while a run is recorded: the process-wide subscriber
// lets only the card's (kez_sim) events through, as JSON objects.

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "kez/base/log_subscriber.hpp"

namespace kez::sim::test {

// Keeps the card's events while a run records them.
class EventRecorder final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  void start() {
    std::lock_guard lock(mutex_);
    events_.clear();
    recording_ = true;
  }
  std::vector<nlohmann::json> stop() {
    std::lock_guard lock(mutex_);
    recording_ = false;
    return std::move(events_);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    if (recording_) {
      spdlog::memory_buf_t line;
      formatter_->format(message, line);
      events_.push_back(nlohmann::json::parse(line.begin(), line.end()));
    }
  }
  void flush_() override {}

 private:
  bool recording_ = false;
  std::vector<nlohmann::json> events_;
};

// The subscriber is process-wide: one recorder for every test of the binary,
// letting only the card's events through.
inline EventRecorder* recorder() {
  static EventRecorder* const installed = [] {
    auto sink = std::make_shared<EventRecorder>();
    const log::Filter filter{log::Level::Off, {{"kez_sim", log::Level::Debug}}};
    return log::install_subscriber(
               std::make_unique<log::Subscriber>(filter, log::Format::Json, sink))
               ? sink.get()
               : nullptr;
  }();
  return installed;
}

inline bool is_refusal(const nlohmann::json& event) {
  return event["message"] == "host protocol violation refused" ||
         event["message"] == "unknown ioctl request refused";
}

// The first refusal among `events`, or nullptr.
inline const nlohmann::json* first_refusal(const std::vector<nlohmann::json>& events) {
  for (const auto& event : events) {
    if (is_refusal(event)) {
      return &event;
    }
  }
  return nullptr;
}

}  // namespace kez::sim::test
