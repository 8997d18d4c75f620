#include "kez/sdk/gp.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace kez::sdk {
namespace {

constexpr std::array<std::uint8_t, 8> kMagic{'S', 'O', 'V', 'C', 'G', 'P', '0', '1'};

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
}

std::uint32_t get_u32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 |
         static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

std::span<const std::uint8_t> as_bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::uint32_t fnv1a(std::span<const std::uint8_t> bytes, std::uint32_t state) {
  for (const std::uint8_t byte : bytes) {
    state = (state ^ byte) * 0x01000193u;
  }
  return state;
}

std::vector<std::uint8_t> write_gp(const GpFile& file) {
  std::vector<std::uint8_t> out(kMagic.begin(), kMagic.end());
  put_u32(out, kGpVersion);
  put_u32(out, static_cast<std::uint32_t>(file.metadata.size()));
  put_u32(out, static_cast<std::uint32_t>(file.object.size()));
  put_u32(out, fnv1a(file.object, fnv1a(as_bytes(file.metadata))));
  out.insert(out.end(), file.metadata.begin(), file.metadata.end());
  out.insert(out.end(), file.object.begin(), file.object.end());
  return out;
}

tl::expected<GpFile, std::string> read_gp(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kGpHeaderSize || !std::equal(kMagic.begin(), kMagic.end(), bytes.begin())) {
    return tl::unexpected(std::string{"not a .gp file (bad magic)"});
  }
  const std::uint32_t version = get_u32(bytes, 8);
  if (version != kGpVersion) {
    return tl::unexpected(fmt::format("unsupported .gp version {}", version));
  }
  const std::uint64_t metadata_size = get_u32(bytes, 12);
  const std::uint64_t object_size = get_u32(bytes, 16);
  if (kGpHeaderSize + metadata_size + object_size != bytes.size()) {
    return tl::unexpected(
        fmt::format(".gp sizes do not match the file: header says {} + {} bytes, file has {}",
                    metadata_size, object_size, bytes.size() - kGpHeaderSize));
  }
  const auto metadata = bytes.subspan(kGpHeaderSize, metadata_size);
  const auto object = bytes.subspan(kGpHeaderSize + metadata_size);
  if (fnv1a(object, fnv1a(metadata)) != get_u32(bytes, 20)) {
    return tl::unexpected(std::string{".gp checksum mismatch"});
  }
  return GpFile{std::string{metadata.begin(), metadata.end()},
                std::vector<std::uint8_t>{object.begin(), object.end()}};
}

}  // namespace kez::sdk
