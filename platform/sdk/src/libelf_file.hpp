#pragma once

// A libelf writer session over an anonymous in-memory file: build the ELF
// through libelf, then take its bytes.

#include <gelf.h>
#include <libelf.h>

#include <cstdint>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace kez::sdk {

class LibelfWriter {
 public:
  static tl::expected<LibelfWriter, std::string> create();
  LibelfWriter(LibelfWriter&& other) noexcept;
  LibelfWriter& operator=(LibelfWriter&&) = delete;
  LibelfWriter(const LibelfWriter&) = delete;
  LibelfWriter& operator=(const LibelfWriter&) = delete;
  ~LibelfWriter();

  [[nodiscard]] Elf* elf() const { return elf_; }
  // The file header of a little-endian tile-processor ELF32 file of `type`.
  tl::expected<Elf32_Ehdr*, std::string> new_header(Elf32_Half type);
  // Lays the file out, writes it and returns its bytes.
  tl::expected<std::vector<std::uint8_t>, std::string> finish();

 private:
  LibelfWriter(int fd, Elf* elf) : fd_(fd), elf_(elf) {}
  int fd_ = -1;
  Elf* elf_ = nullptr;
};

[[nodiscard]] std::string libelf_error(const char* what);

}  // namespace kez::sdk
