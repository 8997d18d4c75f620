#pragma once

// The structured event facility every library of the stack reports through.
// An event has a level, a target (the emitting library, e.g. "kez_exchange"),
// a fixed message and named typed fields. Events go to the process-wide
// subscriber (log_subscriber.hpp); without one they are dropped.

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <ranges>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kez::log {

// Ordered from most to least verbose; a filter level lets an event through
// when the event's level is at least the filter level. Events use only
// Trace, Debug and Info; the others exist for filters.
enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error, Off };

// An integer shown in the stack's hexadecimal form ("0x1f").
struct Hex {
  std::uint64_t value = 0;
  bool operator==(const Hex&) const = default;
};

// The value of one field: an integer, a number with a fraction (a duration
// in seconds), a string, a hexadecimal integer or a list of values.
class Value {
 public:
  using List = std::vector<Value>;
  using Data = std::variant<std::int64_t, std::uint64_t, double, std::string, Hex, List>;

  template <std::signed_integral T>
  Value(T value)
      : data_(static_cast<std::int64_t>(value)) {}  // NOLINT(google-explicit-constructor)
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Value(T value)
      : data_(static_cast<std::uint64_t>(value)) {}      // NOLINT(google-explicit-constructor)
  Value(double value) : data_(value) {}                  // NOLINT(google-explicit-constructor)
  Value(std::string value) : data_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Value(std::string_view value)
      : data_(std::string(value)) {}                       // NOLINT(google-explicit-constructor)
  Value(const char* value) : data_(std::string(value)) {}  // NOLINT(google-explicit-constructor)
  Value(Hex value) : data_(value) {}                       // NOLINT(google-explicit-constructor)
  Value(List value) : data_(std::move(value)) {}           // NOLINT(google-explicit-constructor)

  [[nodiscard]] const Data& data() const { return data_; }
  bool operator==(const Value&) const = default;

 private:
  Data data_;
};

// A list field from any range of values convertible to Value.
template <std::ranges::input_range Range>
[[nodiscard]] Value list(const Range& range) {
  Value::List items;
  for (const auto& item : range) {
    items.emplace_back(item);
  }
  return Value(std::move(items));
}

// A list field whose integers are shown in hexadecimal.
template <std::ranges::input_range Range>
[[nodiscard]] Value hex_list(const Range& range) {
  Value::List items;
  for (const auto& item : range) {
    items.emplace_back(Hex{static_cast<std::uint64_t>(item)});
  }
  return Value(std::move(items));
}

struct Field {
  std::string name;
  Value value;
};

using Fields = std::vector<Field>;

struct Event {
  Level level = Level::Info;
  std::string_view target;
  std::string_view message;
  const Fields& fields;
};

// The emitting side, one per library: `constexpr kez::log::Target log{"kez_exchange"};`.
// Check `enabled` before building costly fields.
class Target {
 public:
  constexpr explicit Target(std::string_view name) : name_(name) {}

  [[nodiscard]] constexpr std::string_view name() const { return name_; }
  [[nodiscard]] bool enabled(Level level) const;
  void emit(Level level, std::string_view message, const Fields& fields = {}) const;

  void info(std::string_view message, const Fields& fields = {}) const {
    emit(Level::Info, message, fields);
  }
  void debug(std::string_view message, const Fields& fields = {}) const {
    emit(Level::Debug, message, fields);
  }
  void trace(std::string_view message, const Fields& fields = {}) const {
    emit(Level::Trace, message, fields);
  }

 private:
  std::string_view name_;
};

}  // namespace kez::log
