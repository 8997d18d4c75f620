/*
 * Builds the valid baseline that the validation and tile image tests change one field at a time.
 * Its numbers sit at or just inside the limits those tests probe, so a one-byte change is enough
 * to break a rule.
 */
#pragma once

#include <cstdint>
#include <vector>

#include "kez/package/application.hpp"

namespace kez::package::testing {

// A small application that passes validation and uses every part of the
// model: two tiles (5 and 7), three blobs, bindings on both tiles, two host
// pages with a call, configuration writes and an entry point.
inline Application valid_application() {
  Application app;
  // Byte i holds i, so an image byte shows which blob offset it came from.
  std::vector<std::uint8_t> code(0x100);
  for (std::size_t i = 0; i < code.size(); ++i) {
    code[i] = static_cast<std::uint8_t>(i);
  }
  const auto code_blob = app.add_blob(code);
  const auto data_blob = app.add_blob({0xAA, 0xBB, 0xCC, 0xDD});
  // An empty third blob, index 2, for segments that read nothing.
  app.add_blob({});

  // Tile 5 holds 0x100 code bytes at 0x4C010..0x4C110 and 4 data bytes in a 0x10-byte segment at
  // 0x51040.
  app.tiles.push_back(TileImage{.physical_tile = 5,
                                .entry_point = 0x4C010,
                                .command_address = 0,
                                .diagnostic_address = 0x58000,
                                .segments = {Segment{code_blob, 0, 0x4C010, 0x100, 0x100, 5},
                                             Segment{data_blob, 0, 0x51040, 4, 0x10, 3}}});
  // Tile 7 reads the code blob from 0x80 for 0x80 bytes, ending exactly at the blob's 0x100-byte
  // end.
  app.tiles.push_back(TileImage{.physical_tile = 7,
                                .entry_point = 0x4C010,
                                .command_address = 0,
                                .diagnostic_address = 0x58000,
                                .segments = {Segment{code_blob, 0x80, 0x4C010, 0x80, 0x100, 5}}});

  app.inputs.push_back(Binding{"lhs", "u32", {4}, {RegionSlice{0, 16, 5, 0x51040}}});
  // The output is split into two 4-byte slices on different tiles.
  app.outputs.push_back(
      Binding{"sum", "u32", {2}, {RegionSlice{0, 4, 5, 0x51100}, RegionSlice{4, 4, 7, 0x51100}}});

  // Page 3 holds 0x1000 bytes and page 9 holds 0x100. The call reads 0x40 bytes at 0x40 of page 3
  // and writes all of page 9.
  app.host_exchange.pages = {HostPage{3, 0x1000}, HostPage{9, 0x100}};
  app.host_exchange.attach_order = {9, 3};
  app.host_exchange.command_page = 3;
  app.host_exchange.command_offset = 0x10;
  app.host_exchange.calls.push_back(HostCall{.name = "exchange",
                                             .command = 1,
                                             .phases = 1,
                                             .inputs = {HostSlice{3, 0x40, 0, 0x40}},
                                             .outputs = {HostSlice{9, 0, 0x40, 0x100}}});

  app.entry_points.push_back(EntryPoint{"graph", 0, 1});
  // Both offsets are distinct multiples of 4.
  app.device_config_writes = {DeviceConfigWrite{0x10, 1}, DeviceConfigWrite{0x7FFFC, 2}};
  return app;
}

}  // namespace kez::package::testing
