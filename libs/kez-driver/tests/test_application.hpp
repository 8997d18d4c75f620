#pragma once

// Applications that pass validation, with `tiles` tiles numbered from
// `first_physical` and one code segment each at the secondary-loader address.

#include <cstdint>
#include <vector>

#include "kez/package/application.hpp"

namespace kez::driver::test {

inline package::Application application(std::size_t tiles, std::uint32_t first_physical = 0) {
  package::Application app;
  std::vector<std::uint8_t> code(0x100);
  for (std::size_t i = 0; i < code.size(); ++i) {
    code[i] = static_cast<std::uint8_t>(i + 1);
  }
  const std::size_t blob = app.add_blob(code);
  for (std::size_t t = 0; t < tiles; ++t) {
    app.tiles.push_back(
        package::TileImage{.physical_tile = first_physical + static_cast<std::uint32_t>(t),
                           .entry_point = 0x4C010,
                           .command_address = 0,
                           .diagnostic_address = 0x58000,
                           .segments = {package::Segment{blob, 0, 0x4C010, 0x100, 0x100, 5}}});
  }
  app.entry_points.push_back(package::EntryPoint{"graph", 0, 1});
  return app;
}

}  // namespace kez::driver::test
