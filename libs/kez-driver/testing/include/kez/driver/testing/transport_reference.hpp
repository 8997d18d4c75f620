#pragma once

// What the device must read in the transport buffer when the host offers the
// batch that begins at `first_tile`, built the plain way: a zeroed buffer,
// the batch table, then every tile's frames back to back. Tests hold the
// loader's buffer against it at every mark.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kez/driver/device.hpp"
#include "kez/package/application.hpp"

namespace kez::driver::testing {

[[nodiscard]] Result<std::vector<std::byte>> transport_as_offered(const package::Application& app,
                                                                  std::size_t first_tile);

// The offset of the first byte where `seen` differs from `expected`, if any.
[[nodiscard]] std::optional<std::size_t> first_difference(std::span<const std::byte> seen,
                                                          std::span<const std::byte> expected);

}  // namespace kez::driver::testing
