#pragma once

// A fatal failure of a run: the one message printed and the exit status.

#include <string>
#include <utility>

#include <tl/expected.hpp>

#include "exit_status.hpp"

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

}  // namespace kez::hardware_e2e
