/*
 * Packs a metadata string and an object file into a .gp container and reads one back. The header
 * holds an 8-byte magic, then four little-endian words at bytes 8, 12, 16 and 20: the format
 * version, the metadata size, the object size and a checksum over the metadata followed by the
 * object. The metadata bytes come next and the object bytes last. read_gp checks only this
 * framing, while check_gp_contents also checks the metadata JSON through the streaming
 * MetadataCheck and parses the object with read_elf_object.
 */
#include "kez/sdk/gp.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kez/sdk/elf_reader.hpp"

namespace kez::sdk {
namespace {

constexpr std::array<std::uint8_t, 8> kMagic{'S', 'O', 'V', 'C', 'G', 'P', '0', '1'};

// Writes the least significant byte first into an already-sized vector.
void put_u32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) {
    out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

std::uint32_t get_u32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 |
         static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

// Views the string's characters as bytes without copying, and is valid only while the string
// lives.
std::span<const std::uint8_t> as_bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Checks the metadata's top-level "format" and "version" while parsing, without building the
// document, which for a large object is many times the size of its text.
class MetadataCheck : public nlohmann::json_sax<nlohmann::json> {
 public:
  // This holds the last top-level "format" string seen, so a duplicate key overwrites it.
  std::optional<std::string> format;
  // It is set only for non-negative integers, which the parser reports through number_unsigned, so
  // -1 or 1.0 leave it empty and fail the version check.
  std::optional<std::uint64_t> version;
  // This becomes true only when the outermost value is an object; a top-level array fails even if
  // it contains objects.
  bool top_level_object = false;
  std::optional<std::size_t> error_at;

  bool null() override { return value(); }
  bool boolean(bool /*value*/) override { return value(); }
  bool number_integer(number_integer_t /*value*/) override { return value(); }
  bool number_unsigned(number_unsigned_t number) override {
    if (depth_ == 1 && key_ == Key::Version) {
      version = number;
    }
    return value();
  }
  bool number_float(number_float_t /*value*/, const string_t& /*text*/) override { return value(); }
  bool string(string_t& text) override {
    if (depth_ == 1 && key_ == Key::Format) {
      format = text;
    }
    return value();
  }
  bool binary(binary_t& /*value*/) override { return value(); }
  bool start_object(std::size_t /*elements*/) override {
    top_level_object = top_level_object || depth_ == 0;
    return open();
  }
  bool key(string_t& name) override {
    // Keys count only at depth 1, so in {"x":{"version":2},"version":1} the nested key is Other
    // and version ends as 1.
    key_ = depth_ != 1         ? Key::Other
           : name == "format"  ? Key::Format
           : name == "version" ? Key::Version
                               : Key::Other;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t /*elements*/) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& /*error*/) override {
    error_at = position;
    return false;
  }

 private:
  enum class Key : std::uint8_t { Other, Format, Version };
  // Every value clears the key, so a key applies only to the value that directly follows it.
  bool value() {
    key_ = Key::Other;
    return true;
  }
  bool open() {
    // Opening also clears the key, so an object or array under "version" records nothing.
    ++depth_;
    key_ = Key::Other;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  std::size_t depth_ = 0;
  Key key_ = Key::Other;
};

}  // namespace

// Each byte is xored into the state, which is then multiplied; passing the metadata result as the
// state for the object hashes both as one stream.
std::uint32_t fnv1a(std::span<const std::uint8_t> bytes, std::uint32_t state) {
  for (const std::uint8_t byte : bytes) {
    state = (state ^ byte) * 0x01000193u;
  }
  return state;
}

std::vector<std::uint8_t> write_gp(const GpFile& file) {
  // Sized once: for a large object, growing the vector would hold two copies at a time.
  std::vector<std::uint8_t> out(kGpHeaderSize + file.metadata.size() + file.object.size());
  std::copy(kMagic.begin(), kMagic.end(), out.begin());
  put_u32(out, 8, kGpVersion);
  put_u32(out, 12, static_cast<std::uint32_t>(file.metadata.size()));
  put_u32(out, 16, static_cast<std::uint32_t>(file.object.size()));
  // The checksum covers the metadata and then the object, but not the header.
  put_u32(out, 20, fnv1a(file.object, fnv1a(as_bytes(file.metadata))));
  const auto metadata_at = out.begin() + static_cast<std::ptrdiff_t>(kGpHeaderSize);
  std::copy(file.metadata.begin(), file.metadata.end(), metadata_at);
  std::copy(file.object.begin(), file.object.end(),
            metadata_at + static_cast<std::ptrdiff_t>(file.metadata.size()));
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
  // The sizes are widened to 64 bits so the sum below cannot wrap.
  const std::uint64_t metadata_size = get_u32(bytes, 12);
  const std::uint64_t object_size = get_u32(bytes, 16);
  // The sizes must account for the file exactly: with 100 bytes of metadata and 500 of object, the
  // file must be kGpHeaderSize + 600 bytes long.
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
  // The returned GpFile copies both parts out of the span.
  return GpFile{std::string{metadata.begin(), metadata.end()},
                std::vector<std::uint8_t>{object.begin(), object.end()}};
}

tl::expected<void, std::string> check_gp_contents(const GpFile& file) {
  MetadataCheck check;
  // Both sax_parse returning false and a recorded parse error count as failure; with no recorded
  // position the message shows byte 0.
  if (!nlohmann::json::sax_parse(file.metadata.begin(), file.metadata.end(), &check) ||
      check.error_at) {
    return tl::unexpected(
        fmt::format("damaged metadata: not JSON (error at byte {})", check.error_at.value_or(0)));
  }
  // A missing format compares unequal to the string, so it fails here as well.
  if (!check.top_level_object || check.format != "sov-gp-metadata") {
    return tl::unexpected(std::string{"damaged metadata: not sov-gp-metadata"});
  }
  if (check.version != 1) {
    return tl::unexpected(std::string{"damaged metadata: not version 1"});
  }
  // The parsed object is discarded; only whether it parses matters.
  if (auto object = read_elf_object(file.object); !object) {
    return tl::unexpected("damaged object: " + object.error());
  }
  return {};
}

}  // namespace kez::sdk
