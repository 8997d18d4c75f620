/*
 * ApplicationReader draws an Application field by field in a fixed order: blobs, tiles with their
 * segments, input, output and weight bindings, host pages, attach order, calls, command page and
 * offset, and config writes. Counts are bounded by the kMax constants, and most numbers come from
 * near(). Several anchors come from values drawn earlier: the previous tile, the previous segment
 * end, and the last page's index and size. write_application walks the same order through
 * ProviderWriter, encoding each near() number as its any-value choice so that it reads back
 * exactly. Any change to the draw order in read() must be made in write_application too, or
 * existing seeds will decode into different applications.
 */
#pragma once

// The structured generator of the package target: an Application drawn from
// fuzz bytes through FuzzedDataProvider, with tiles, segments, blobs, bindings
// and host pages whose numbers sit near the boundaries validate checks. Next
// to it, the writer that turns a real Application into the bytes the
// generator reads back as that application, so seeds start from real models.

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "kez/package/application.hpp"

namespace kez::fuzz {

// Each count is drawn from 0..max inclusive. write_application encodes counts in the same ranges,
// so a model that exceeds a bound cannot be written.
inline constexpr std::size_t kMaxBlobs = 3;
inline constexpr std::size_t kMaxBlobBytes = 4096;
inline constexpr std::size_t kMaxTiles = 4;
inline constexpr std::size_t kMaxSegments = 4;
inline constexpr std::size_t kMaxBindings = 2;
inline constexpr std::size_t kMaxSlices = 3;
inline constexpr std::size_t kMaxNameBytes = 16;
inline constexpr std::size_t kMaxPages = 3;
inline constexpr std::size_t kMaxCalls = 2;
inline constexpr std::size_t kMaxConfigWrites = 3;

// Every near() draws one of four anchors plus a small delta, or (choice 4)
// any value of the type: fixed anchor counts keep the writer independent of
// the anchors' values.
inline constexpr std::size_t kAnchors = 4;
// near() draws its choice from 0..kAnyValue, which gives five outcomes: four anchors and one raw
// value.
inline constexpr std::size_t kAnyValue = kAnchors;
inline constexpr int kDelta = 8;

// Once the provider runs out, FuzzedDataProvider yields range minimums and short byte strings, so
// a short input still produces a small, complete application.
class ApplicationReader {
 public:
  explicit ApplicationReader(FuzzedDataProvider& in) : in_(in) {}

  package::Application read() {
    using package::kTileWindowEnd;
    using package::kTileWindowStart;
    package::Application app;
    // Blobs are read first so that segments can draw blob indices over the final blob count.
    const std::size_t blobs = count(kMaxBlobs);
    for (std::size_t i = 0; i < blobs; ++i) {
      app.add_blob(in_.ConsumeBytes<std::uint8_t>(count(kMaxBlobBytes)));
    }
    const std::size_t tiles = count(kMaxTiles);
    std::uint32_t previous_tile = 0;
    for (std::size_t i = 0; i < tiles; ++i) {
      package::TileImage tile;
      // With the previous tile's number as an anchor, repeated and neighbouring tile numbers come
      // up often.
      tile.physical_tile = near32({0, 1471, 1472, previous_tile});
      previous_tile = tile.physical_tile;
      tile.entry_point = near32({kTileWindowStart, 0x4C010, kTileWindowEnd, 0});
      tile.command_address = near32({kTileWindowStart, kTileWindowEnd, 0, 0xFFFFFFFF});
      tile.diagnostic_address = near32({kTileWindowStart, kTileWindowEnd, 0, 0xFFFFFFFF});
      const std::size_t segments = count(kMaxSegments);
      // previous_end moves to each segment's address + memory_size. That anchor yields adjacent
      // segments at delta 0, overlapping ones at negative deltas and gaps at positive ones.
      std::uint32_t previous_end = kTileWindowStart;
      for (std::size_t s = 0; s < segments; ++s) {
        package::Segment segment;
        // One past the last blob on purpose: a dangling reference.
        segment.blob = in_.ConsumeIntegralInRange<std::size_t>(0, app.blobs.size());
        // A dangling index counts as an empty blob, so offsets and sizes anchor on 0.
        const std::uint64_t blob_size =
            segment.blob < app.blobs.size() ? app.blobs[segment.blob].bytes.size() : 0;
        segment.blob_offset = near64({0, blob_size, blob_size / 2, ~std::uint64_t{0}});
        segment.address = near32({kTileWindowStart, kTileWindowEnd, previous_end, 0xFFFFFFF0});
        // The difference is truncated to 32 bits and wraps when the offset is past the blob: a
        // 100-byte blob at offset 104 gives 0xFFFFFFFC.
        const auto rest = static_cast<std::uint32_t>(blob_size - segment.blob_offset);
        segment.file_size = near32({0, rest, 992, 0xFFFFFFFF});
        // Anchors on the file size just drawn and on the room left between this address and the
        // window end.
        segment.memory_size =
            near32({0, segment.file_size, kTileWindowEnd - segment.address, 0xFFFFFFFF});
        // Flags are drawn directly in 0..7, not through near().
        segment.flags = in_.ConsumeIntegralInRange<std::uint32_t>(0, 7);
        previous_end = segment.address + segment.memory_size;
        tile.segments.push_back(segment);
      }
      app.tiles.push_back(std::move(tile));
    }
    // previous_tile still holds the last tile's number, or 0 when there are no tiles, so slices
    // anchor on both ends of the tile list.
    const std::uint32_t first_tile = app.tiles.empty() ? 0 : app.tiles.front().physical_tile;
    // The three lists are read in this order, and write_application must iterate them in the same
    // order.
    for (auto* list : {&app.inputs, &app.outputs, &app.weights}) {
      const std::size_t bindings = count(kMaxBindings);
      for (std::size_t b = 0; b < bindings; ++b) {
        package::Binding binding;
        binding.name = name();
        const std::size_t slices = count(kMaxSlices);
        for (std::size_t s = 0; s < slices; ++s) {
          package::RegionSlice slice;
          slice.file_offset = near64({0, 4, 0xFFFFFFFF, ~std::uint64_t{0}});
          slice.size = near64({0, kTileWindowEnd - kTileWindowStart, 0xFFFFFFFF, 0x100000000});
          slice.tile = near32({first_tile, previous_tile, 1472, 0xFFFFFFFF});
          // The window-end-minus-size anchor places a slice flush against the window end, using
          // the size truncated to 32 bits.
          slice.tile_address =
              near32({kTileWindowStart, kTileWindowEnd,
                      kTileWindowEnd - static_cast<std::uint32_t>(slice.size), 0xFFFFFFFF});
          binding.slices.push_back(slice);
        }
        list->push_back(std::move(binding));
      }
    }
    auto& exchange = app.host_exchange;
    const std::size_t pages = count(kMaxPages);
    // These keep the last page's index and size, or 0 when there are no pages, and anchor the
    // attach order, the call slices and the command page.
    std::uint32_t page_index = 0;
    std::uint64_t page_size = 0;
    for (std::size_t p = 0; p < pages; ++p) {
      package::HostPage page;
      page.index = near32({0, 1, page_index, 0xFFFFFFFF});
      page.size = near64({0, 4, 4096, ~std::uint64_t{0}});
      page_index = page.index;
      page_size = page.size;
      exchange.pages.push_back(page);
    }
    const std::size_t attached = count(kMaxPages);
    for (std::size_t a = 0; a < attached; ++a) {
      exchange.attach_order.push_back(near32({0, 1, page_index, 0xFFFFFFFF}));
    }
    const std::size_t calls = count(kMaxCalls);
    for (std::size_t c = 0; c < calls; ++c) {
      package::HostCall call;
      call.name = name();
      for (auto* slices : {&call.inputs, &call.outputs}) {
        const std::size_t n = count(kMaxSlices);
        for (std::size_t s = 0; s < n; ++s) {
          package::HostSlice slice;
          slice.page = near32({0, 1, page_index, 0xFFFFFFFF});
          // page_size - 4 wraps when the size is below 4; a size of 0 gives 2^64 - 4.
          slice.page_offset = near64({0, page_size, page_size - 4, ~std::uint64_t{0}});
          slice.size = near64({0, 4, page_size, ~std::uint64_t{0}});
          slices->push_back(slice);
        }
      }
      exchange.calls.push_back(std::move(call));
    }
    exchange.command_page = near32({0, 1, page_index, 0xFFFFFFFF});
    exchange.command_offset = near64({0, page_size - 4, page_size, ~std::uint64_t{0}});
    const std::size_t writes = count(kMaxConfigWrites);
    for (std::size_t w = 0; w < writes; ++w) {
      package::DeviceConfigWrite write;
      write.offset = near32({0, 0x2000, 0x7FFFC, 0xFFFFFFFC});
      // The value can be any 32-bit number; its meaning does not matter to validation.
      write.value = in_.ConsumeIntegral<std::uint32_t>();
      app.device_config_writes.push_back(write);
    }
    return app;
  }

 private:
  std::size_t count(std::size_t max) { return in_.ConsumeIntegralInRange<std::size_t>(0, max); }

  // The name can be shorter than the drawn count once the data runs out, and it can contain any
  // byte, NUL included.
  std::string name() {
    const auto bytes = in_.ConsumeBytes<char>(count(kMaxNameBytes));
    return {bytes.begin(), bytes.end()};
  }

  template <class T>
  T near(const std::array<T, kAnchors>& anchors) {
    const auto choice = in_.ConsumeIntegralInRange<std::size_t>(0, kAnyValue);
    if (choice == kAnyValue) {
      // This choice is the one write_application always encodes, so written models read back
      // unchanged.
      return in_.ConsumeIntegral<T>();
    }
    // Wrapping on purpose: anchors at 0 and at the type's maximum reach past it.
    const auto delta = in_.ConsumeIntegralInRange<int>(-kDelta, kDelta);
    // Example: anchor 0xFFFFFFFF with delta +2 gives 1 as a uint32_t.
    return static_cast<T>(anchors[choice] + static_cast<T>(delta));
  }
  // A braced anchor list cannot deduce T for std::array, so these wrappers name it.
  std::uint32_t near32(const std::array<std::uint32_t, kAnchors>& anchors) { return near(anchors); }
  std::uint64_t near64(const std::array<std::uint64_t, kAnchors>& anchors) { return near(anchors); }

  // The provider must outlive the reader; every draw advances it.
  FuzzedDataProvider& in_;
};

// Encodes values so that FuzzedDataProvider yields them in the order they were
// written: byte strings from the front, integers from the back, the first
// consumed byte of an integer being its most significant.
class ProviderWriter {
 public:
  // Writes the fewest bytes that cover max - min, at most sizeof(T), most significant first. The
  // range 0..4 takes one byte, the full uint32_t range takes four, and a range of 0 writes
  // nothing, just as the provider consumes nothing. The offset never exceeds the range, so the
  // provider's modulo leaves it unchanged.
  template <class T>
  void integral(T min, T max, T value) {
    const std::uint64_t range = static_cast<std::uint64_t>(max) - static_cast<std::uint64_t>(min);
    const std::uint64_t offset =
        static_cast<std::uint64_t>(value) - static_cast<std::uint64_t>(min);
    std::size_t bytes = 0;
    while (bytes < sizeof(T) && (range >> (8 * bytes)) > 0) {
      ++bytes;
    }
    for (std::size_t i = bytes; i > 0; --i) {
      back_.push_back(static_cast<std::uint8_t>(offset >> (8 * (i - 1))));
    }
  }
  // The provider's ConsumeBytes takes these bytes from the front in the order written.
  void bytes(std::span<const std::uint8_t> data) {
    front_.insert(front_.end(), data.begin(), data.end());
  }
  // back_ is reversed at the end, so the first integral written is the first one the provider
  // consumes, and its most significant byte is consumed first. For example, 0x12345678 becomes 78
  // 56 34 12 at the tail.
  [[nodiscard]] std::vector<std::uint8_t> finish() const {
    std::vector<std::uint8_t> out = front_;
    out.insert(out.end(), back_.rbegin(), back_.rend());
    return out;
  }

 private:
  std::vector<std::uint8_t> front_;
  std::vector<std::uint8_t> back_;
};

// The bytes ApplicationReader reads back as `app`, which must fit the
// generator's limits and have distinct blobs and default dtypes, shapes and
// call fields. Mirrors ApplicationReader::read call for call.
inline std::vector<std::uint8_t> write_application(const package::Application& app) {
  ProviderWriter out;
  // Encodes n over 0..max, the range the reader's count(max) draws from.
  auto count = [&out](std::size_t n, std::size_t max) { out.integral<std::size_t>(0, max, n); };
  // Each number is written as choice kAnyValue followed by its raw value, so the anchors' values
  // never matter here.
  auto any32 = [&out](std::uint32_t v) {
    out.integral<std::size_t>(0, kAnyValue, kAnyValue);
    out.integral<std::uint32_t>(0, std::numeric_limits<std::uint32_t>::max(), v);
  };
  auto any64 = [&out](std::uint64_t v) {
    out.integral<std::size_t>(0, kAnyValue, kAnyValue);
    out.integral<std::uint64_t>(0, std::numeric_limits<std::uint64_t>::max(), v);
  };
  // A length over 0..kMaxNameBytes followed by the bytes themselves, the two draws name() makes.
  auto name = [&](const std::string& text) {
    count(text.size(), kMaxNameBytes);
    out.bytes({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  };
  count(app.blobs.size(), kMaxBlobs);
  for (const auto& blob : app.blobs) {
    count(blob.bytes.size(), kMaxBlobBytes);
    out.bytes(blob.bytes);
  }
  count(app.tiles.size(), kMaxTiles);
  for (const auto& tile : app.tiles) {
    any32(tile.physical_tile);
    any32(tile.entry_point);
    any32(tile.command_address);
    any32(tile.diagnostic_address);
    count(tile.segments.size(), kMaxSegments);
    for (const auto& segment : tile.segments) {
      // Uses the reader's range, which runs one past the last blob.
      out.integral<std::size_t>(0, app.blobs.size(), segment.blob);
      any64(segment.blob_offset);
      any32(segment.address);
      any32(segment.file_size);
      any32(segment.memory_size);
      // Flags use the same direct 0..7 range as the reader.
      out.integral<std::uint32_t>(0, 7, segment.flags);
    }
  }
  for (const auto* list : {&app.inputs, &app.outputs, &app.weights}) {
    count(list->size(), kMaxBindings);
    for (const auto& binding : *list) {
      name(binding.name);
      count(binding.slices.size(), kMaxSlices);
      for (const auto& slice : binding.slices) {
        any64(slice.file_offset);
        any64(slice.size);
        any32(slice.tile);
        any32(slice.tile_address);
      }
    }
  }
  const auto& exchange = app.host_exchange;
  count(exchange.pages.size(), kMaxPages);
  for (const auto& page : exchange.pages) {
    any32(page.index);
    any64(page.size);
  }
  count(exchange.attach_order.size(), kMaxPages);
  for (const auto index : exchange.attach_order) {
    any32(index);
  }
  count(exchange.calls.size(), kMaxCalls);
  for (const auto& call : exchange.calls) {
    name(call.name);
    for (const auto* slices : {&call.inputs, &call.outputs}) {
      count(slices->size(), kMaxSlices);
      for (const auto& slice : *slices) {
        any32(slice.page);
        any64(slice.page_offset);
        any64(slice.size);
      }
    }
  }
  any32(exchange.command_page);
  any64(exchange.command_offset);
  count(app.device_config_writes.size(), kMaxConfigWrites);
  for (const auto& write : app.device_config_writes) {
    any32(write.offset);
    // Full-range encoding matches the reader's ConsumeIntegral<std::uint32_t>.
    out.integral<std::uint32_t>(0, std::numeric_limits<std::uint32_t>::max(), write.value);
  }
  // The byte strings come first, followed by the integers in reverse order.
  return out.finish();
}

}  // namespace kez::fuzz
