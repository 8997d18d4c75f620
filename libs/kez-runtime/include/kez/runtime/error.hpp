#pragma once

#include <fmt/format.h>

#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "kez/base/error_kind.hpp"
#include "kez/compiler/error.hpp"
#include "kez/driver/error.hpp"
#include "kez/elf/error.hpp"
#include "kez/exchange/error.hpp"
#include "kez/package/error.hpp"

namespace kez::runtime {

// The lower error an Error was raised for, kept as its own type so that a
// caller can tell, say, an absent card (a driver Io error) from a timeout.
using Cause = std::variant<compiler::CompileError, exchange::ExchangeError, elf::ElfError,
                           package::PackageError, driver::DriverError>;

namespace detail {
template <class T, class Variant>
struct is_alternative : std::false_type {};
template <class T, class... Alternatives>
struct is_alternative<T, std::variant<Alternatives...>>
    : std::bool_constant<(std::is_same_v<T, Alternatives> || ...)> {};
}  // namespace detail

// The lower error types an Error can keep as its cause.
template <class T>
concept CauseError = detail::is_alternative<T, Cause>::value;

// The runtime's general error: what kind of failure it is, a display text
// and, where one exists, the lower error it was raised for. The kind is
// closed and set where the error is made, so a caller tells failures apart
// by kind and cause, never by the text.
struct Error : base::ErrorKind<Error> {
  // The graph, a binding, host data or an application handed in is not one
  // the stack accepts (including what the lowering rejects in a schedule).
  struct Input {
    bool operator==(const Input&) const = default;
  };
  // Tile memory: an address, a range, an overlap or a reserved region.
  struct Layout {
    bool operator==(const Layout&) const = default;
  };
  // A tile program, an exchange encoding or a host plan cannot be generated.
  struct CodeGeneration {
    bool operator==(const CodeGeneration&) const = default;
  };
  // A device kernel or an object file.
  struct Build {
    bool operator==(const Build&) const = default;
  };
  // Opening, loading or running on the device.
  struct Device {
    bool operator==(const Device&) const = default;
  };
  // What the device returned breaks what the run requires of it.
  struct Verification {
    bool operator==(const Verification&) const = default;
  };
  using Kind = std::variant<Input, Layout, CodeGeneration, Build, Device, Verification>;

  Error(Kind kind, std::string text, std::optional<Cause> lower = {})
      : message(std::move(text)), cause(std::move(lower)), kind_(kind) {}

  std::string message;
  std::optional<Cause> cause;

  [[nodiscard]] const Kind& kind() const { return kind_; }
  // The kind's name, e.g. "layout", for logs and reports.
  [[nodiscard]] std::string_view kind_name() const;

  // The cause if it is a `T`; null otherwise or without a cause.
  template <CauseError T>
  [[nodiscard]] const T* cause_as() const {
    return cause ? std::get_if<T>(&*cause) : nullptr;
  }

  bool operator==(const Error&) const = default;

 private:
  Kind kind_;
};

inline std::string_view Error::kind_name() const {
  static constexpr std::string_view kNames[] = {"input", "layout", "code generation",
                                                "build", "device", "verification"};
  static_assert(std::size(kNames) == std::variant_size_v<Kind>);
  return kNames[kind_.index()];
}

[[nodiscard]] inline Error make_error(Error::Kind kind, std::string message) {
  return Error{kind, std::move(message)};
}

// The kind of an error raised for a lower error of type `Lower`: what the
// lowering rejects is input, an encoding that fails is code generation, an
// object is the build, an application that breaks its rules is layout, and
// the driver speaks for the device.
template <CauseError Lower>
[[nodiscard]] constexpr Error::Kind kind_of() {
  if constexpr (std::is_same_v<Lower, compiler::CompileError>) {
    return Error::Input{};
  } else if constexpr (std::is_same_v<Lower, exchange::ExchangeError>) {
    return Error::CodeGeneration{};
  } else if constexpr (std::is_same_v<Lower, elf::ElfError>) {
    return Error::Build{};
  } else if constexpr (std::is_same_v<Lower, package::PackageError>) {
    return Error::Layout{};
  } else {
    return Error::Device{};
  }
}

// An error whose text is that of `lower`, keeping `lower` as the cause.
template <CauseError Lower>
[[nodiscard]] Error error_from(const Lower& lower, Error::Kind kind = kind_of<Lower>()) {
  return Error{kind, fmt::format("{}", lower), Cause{std::in_place_type<Lower>, lower}};
}

}  // namespace kez::runtime
