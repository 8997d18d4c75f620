// kez::elf::link on two objects cut from the fuzz bytes, with options drawn
// from the header (link_input.hpp). A linked image keeps the requested base,
// resolves its entry and lists every external at the address it was given.

#include <gelf.h>
#include <libelf.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "kez/elf/inspect.hpp"
#include "kez/elf/link.hpp"
#include "link_input.hpp"

namespace {

// Room the allocated sections of `object` may take in an image: their sizes
// plus the padding their alignments may add. The linker legitimately builds
// images up to the 32-bit address space from a few bytes of section header
// (a large .bss or alignment); zeroing gigabytes per input would only
// measure the allocator, so such inputs are left out.
std::uint64_t image_room(std::vector<std::uint8_t> object) {
  elf_version(EV_CURRENT);
  Elf* elf = elf_memory(reinterpret_cast<char*>(object.data()), object.size());
  std::size_t sections = 0;
  if (elf == nullptr || elf_getshdrnum(elf, &sections) != 0) {
    sections = 0;
  }
  std::uint64_t room = 0;
  // From index 0: the linker reads the reserved first header like any other.
  for (std::size_t i = 0; i < sections; ++i) {
    Elf_Scn* scn = elf_getscn(elf, i);
    GElf_Shdr header;
    if (scn != nullptr && gelf_getshdr(scn, &header) != nullptr &&
        (header.sh_flags & SHF_ALLOC) != 0) {
      room += header.sh_size + header.sh_addralign;
    }
  }
  elf_end(elf);
  return room;
}

constexpr std::uint64_t kMaxImageRoom = 64U << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kez::fuzz::kLinkHeaderBytes;
  if (size < kLinkHeaderBytes) {
    return 0;
  }
  const std::uint32_t split_word =
      static_cast<std::uint32_t>(data[4]) | static_cast<std::uint32_t>(data[5]) << 8 |
      static_cast<std::uint32_t>(data[6]) << 16 | static_cast<std::uint32_t>(data[7]) << 24;
  const std::uint8_t* body = data + kLinkHeaderBytes;
  const std::size_t body_size = size - kLinkHeaderBytes;
  const std::size_t split = split_word % (body_size + 1);
  const std::vector<std::vector<std::uint8_t>> objects{{body, body + split},
                                                       {body + split, body + body_size}};

  if (image_room(objects[0]) + image_room(objects[1]) > kMaxImageRoom) {
    return 0;
  }

  std::set<std::string> defined;
  std::set<std::string> undefined;
  for (const auto& object : objects) {
    if (auto summary = kez::elf::inspect_object(object)) {
      defined.insert(summary->defined_symbols.begin(), summary->defined_symbols.end());
      undefined.insert(summary->undefined_symbols.begin(), summary->undefined_symbols.end());
    }
  }
  const std::vector<std::string> names(defined.begin(), defined.end());
  kez::elf::LinkOptions options;
  options.image_base = kez::fuzz::kLinkBases[data[1] % kez::fuzz::kLinkBases.size()];
  // One choice past the names: an entry the objects do not define.
  const std::size_t entry = data[0] % (names.size() + 1);
  options.entry_symbol = entry < names.size() ? names[entry] : std::string("kez_fuzz_missing");
  for (std::size_t i = 0; i < names.size(); ++i) {
    if ((data[2] >> (i % 8) & 1U) != 0) {
      options.retained_symbols.push_back(names[i]);
    }
  }
  std::size_t j = 0;
  for (const auto& name : undefined) {
    if ((data[3] >> (j % 8) & 1U) != 0) {
      options.externals.emplace(name, options.image_base + 4 * static_cast<std::uint32_t>(j));
    }
    ++j;
  }

  const auto image = kez::elf::link(objects, options);
  if (image) {
    KEZ_FUZZ_CHECK(image->base == options.image_base);
    KEZ_FUZZ_CHECK(image->symbols.at(options.entry_symbol) == image->entry);
    for (const auto& [name, address] : options.externals) {
      const auto found = image->symbols.find(name);
      KEZ_FUZZ_CHECK(found != image->symbols.end() && found->second == address);
    }
  }
  return 0;
}
