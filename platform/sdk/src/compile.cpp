/*
 * Turns assembly source into a .gp container. The text is assembled into an object model, which is
 * written out as a relocatable ELF and also described by metadata built from the model. write_gp
 * then packs the metadata and the ELF together, and each buffer is released as soon as no later
 * stage needs it.
 */
#include "kez/sdk/compile.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "kez/sdk/assembler.hpp"
#include "kez/sdk/elf_writer.hpp"
#include "kez/sdk/gp.hpp"

namespace kez::sdk {

tl::expected<std::vector<std::uint8_t>, std::string> compile_gp(std::vector<std::uint8_t> source,
                                                                const CompileInfo& info) {
  auto assembled = assemble(
      std::string_view{reinterpret_cast<const char*>(source.data()), source.size()}, info.source);
  // Swapping with an empty vector frees its capacity, which clear() would keep.
  std::vector<std::uint8_t>{}.swap(source);  // the object owns all it took from the source
  if (!assembled) {
    return tl::unexpected(assembled.error().display());
  }
  std::optional<ObjectModel> object{std::move(*assembled)};
  auto elf = write_relocatable(*object);
  if (!elf) {
    return tl::unexpected(
        fmt::format("{}: error: cannot write the object: {}", info.source, elf.error()));
  }
  std::string metadata = object_metadata(*object, info);
  // The model is freed before write_gp allocates the container, so the model and the output are
  // not held at once.
  object.reset();
  return write_gp({std::move(metadata), std::move(*elf)});
}

}  // namespace kez::sdk
