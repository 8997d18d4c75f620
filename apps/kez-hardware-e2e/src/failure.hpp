#pragma once

// A fatal failure of a run: the one message printed and the exit status.

#include <string>
#include <utility>

#include <tl/expected.hpp>

#include "exit_status.hpp"
#include "kez/runtime/error.hpp"

namespace kez::hardware_e2e {

struct Failure {
  ExitStatus status = ExitStatus::Usage;
  std::string message;
  bool operator==(const Failure&) const = default;
};

template <class T>
using Step = tl::expected<T, Failure>;

[[nodiscard]] inline tl::unexpected<Failure> fail(ExitStatus status, std::string message) {
  return tl::unexpected(Failure{status, std::move(message)});
}

// The status a runtime error ends a run with, by its kind: the device's
// failures are the device's, everything else is the build or the package.
[[nodiscard]] inline ExitStatus status_of(const runtime::Error& error) {
  return error.is<runtime::Error::Device>() || error.is<runtime::Error::Verification>()
             ? ExitStatus::Device
             : ExitStatus::Build;
}

}  // namespace kez::hardware_e2e
