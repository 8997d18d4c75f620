/*
 * Links parsed ELF objects into one flat tile image at a given base address. The work runs as
 * passes over a shared Linking state: parse every object, keep only the sections reachable from
 * the entry and retained symbols, lay them out in object and section order, copy their contents
 * into a zero-filled byte image, build the symbol table, apply relocations in place, and look up
 * the entry address. Each pass stops the link at its first error, and each later pass relies on
 * what the earlier ones stored.
 */
#include "kez/elf/link.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <limits>
#include <map>
#include <new>
#include <set>
#include <span>
#include <unordered_map>
#include <utility>

#include "elf_object.hpp"
#include "kez/base/checked.hpp"
#include "kez/base/log.hpp"
#include "relocate.hpp"

namespace kez::elf {

namespace {

constexpr kez::log::Target log{"kez_elf"};

using detail::ElfObject;
using detail::SectionKind;
using SectionKey = std::pair<std::size_t, std::size_t>;  // (object index, section index)

tl::unexpected<ElfError> link_error(std::string message) {
  return tl::unexpected(ElfError::link(std::move(message)));
}

// Only these kinds take space in the image; place skips every other section, even a reachable one.
bool placeable(SectionKind kind) {
  switch (kind) {
    case SectionKind::Code:
    case SectionKind::WritableData:
    case SectionKind::ReadOnlyData:
    case SectionKind::ReadOnlyStrings:
    case SectionKind::UninitializedData:
      return true;
    default:
      return false;
  }
}

// Global and weak definitions of all objects by name; the names are views
// into the objects.
using Definitions = std::unordered_map<std::string_view, SectionKey>;

// A second definition of any name, global or weak, ends the link with duplicate symbol; weak does
// not yield to global here. Only named definitions with a section index enter the map, and its
// string_view keys point into `objects`, which must outlive it.
tl::expected<Definitions, ElfError> definitions(const std::vector<ElfObject>& objects) {
  Definitions result;
  for (std::size_t o = 0; o < objects.size(); ++o) {
    auto symbols = objects[o].symbols();
    if (!symbols) {
      return tl::unexpected(symbols.error());
    }
    for (const detail::Symbol& symbol : *symbols) {
      if (!symbol.definition() || !symbol.global_or_weak() || !symbol.name || !symbol.section) {
        continue;
      }
      if (!result.emplace(*symbol.name, SectionKey{o, *symbol.section}).second) {
        return link_error(fmt::format("duplicate symbol {}", *symbol.name));
      }
    }
  }
  return result;
}

// The sections reachable from the roots through relocations.
tl::expected<std::set<SectionKey>, ElfError> reachable(const std::vector<ElfObject>& objects,
                                                       const std::vector<std::string>& roots) {
  // Every root must name an entry of the definitions map; the entry symbol and the retained
  // symbols are the roots.
  auto defined = definitions(objects);
  if (!defined) {
    return tl::unexpected(defined.error());
  }
  std::vector<SectionKey> work;
  for (const std::string& root : roots) {
    const auto found = defined->find(root);
    if (found == defined->end()) {
      return link_error(fmt::format("missing retained symbol {}", root));
    }
    work.push_back(found->second);
  }

  std::set<SectionKey> kept;
  // Depth-first walk over a stack. Inserting into `kept` before following relocations means that a
  // section met again, including one in a cycle, is skipped.
  while (!work.empty()) {
    const SectionKey key = work.back();
    work.pop_back();
    if (!kept.insert(key).second) {
      continue;
    }
    const ElfObject& object = objects[key.first];
    auto relocations = object.relocations(key.second);
    if (!relocations) {
      return tl::unexpected(relocations.error());
    }
    for (const detail::Relocation& relocation : *relocations) {
      // Symbol index 0 names no symbol, so such a relocation adds no section.
      if (relocation.symbol == 0) {
        continue;
      }
      auto symbol = object.symbol(relocation.symbol_table, relocation.symbol);
      if (!symbol) {
        return tl::unexpected(symbol.error());
      }
      // A symbol with a section index, local or global, keeps that section of the same object;
      // only symbols without one are looked up by name across objects.
      if (symbol->section) {
        work.emplace_back(key.first, *symbol->section);
        continue;
      }
      if (!symbol->name) {
        return tl::unexpected(
            ElfError::object(fmt::format("cannot read name of symbol {}", relocation.symbol)));
      }
      // An unknown name is reported by the relocation step.
      if (const auto found = defined->find(*symbol->name); found != defined->end()) {
        work.push_back(found->second);
      }
    }
  }
  return kept;
}

tl::expected<std::vector<PlacedSection>, ElfError> place(const std::vector<ElfObject>& objects,
                                                         const std::set<SectionKey>& kept,
                                                         std::uint32_t base, std::size_t& cursor) {
  std::vector<PlacedSection> placements;
  // `cursor` doubles as the output: after the loop it holds the image length in bytes.
  cursor = 0;
  for (std::size_t o = 0; o < objects.size(); ++o) {
    for (const detail::Section& section : objects[o].sections()) {
      // Zero-size sections are skipped, so they get no placement, and later passes treat their
      // symbols as outside the image.
      if (!kept.contains({o, section.index}) || !placeable(section.kind) || section.size == 0) {
        continue;
      }
      // An alignment of 0 is taken as 1, meaning no alignment.
      const auto alignment =
          base::checked_narrow<std::size_t>(section.alignment == 0 ? 1 : section.alignment);
      if (!alignment) {
        return link_error("section alignment overflow");
      }
      // Example: base 0x1000, cursor 5 and alignment 4 give offset 8 and address 0x1008; a size of
      // 10 then moves the cursor to 18.
      auto offset = detail::aligned_offset(base, cursor, *alignment);
      if (!offset) {
        return tl::unexpected(offset.error());
      }
      cursor = *offset;
      const auto size = base::checked_narrow<std::size_t>(section.size);
      if (!size) {
        return link_error("section size overflow");
      }
      const auto narrow_cursor = base::checked_narrow<std::uint32_t>(cursor);
      const auto address =
          narrow_cursor ? base::checked_add<std::uint32_t>(base, *narrow_cursor) : std::nullopt;
      if (!address) {
        return link_error("image address overflow");
      }
      placements.push_back(PlacedSection{o, section.index, cursor, *size, *address});
      const auto end = base::checked_add<std::size_t>(cursor, *size);
      if (!end) {
        return link_error("image size overflow");
      }
      cursor = *end;
      // The image must end within the 32-bit tile address space: the last
      // byte has a tile address too, and nothing larger can be loaded.
      if (cursor > std::size_t{std::numeric_limits<std::uint32_t>::max()} - base + 1) {
        return link_error("image address overflow");
      }
    }
  }
  return placements;
}

// What the passes hand on to one another.
struct Linking {
  // Borrowed from the caller of link, which outlives the passes.
  const LinkOptions& options;
  std::vector<ElfObject> objects;
  std::set<SectionKey> kept;
  std::vector<PlacedSection> placements;
  // Points into `placements`; that vector must not grow or be replaced once this map is filled.
  std::map<SectionKey, const PlacedSection*> placed;
  // Image length in bytes, as computed by place.
  std::size_t length = 0;
  LinkedImage image;

  // Null means the section was discarded, not placeable, or empty.
  [[nodiscard]] const PlacedSection* placement_of(std::size_t object, std::size_t section) const {
    const auto found = placed.find({object, section});
    return found == placed.end() ? nullptr : found->second;
  }
};

tl::expected<void, ElfError> parse_objects(Linking& l,
                                           const std::vector<std::vector<std::uint8_t>>& bytes) {
  l.objects.reserve(bytes.size());
  for (const auto& object_bytes : bytes) {
    auto object = ElfObject::parse(object_bytes);
    if (!object) {
      return tl::unexpected(object.error());
    }
    l.objects.push_back(std::move(*object));
  }
  return {};
}

// The sections reachable from the entry and the retained symbols, placed in
// object and section order.
tl::expected<void, ElfError> select_and_place(Linking& l) {
  // The entry symbol is the first root, so some object must also define it.
  std::vector<std::string> roots{l.options.entry_symbol};
  roots.insert(roots.end(), l.options.retained_symbols.begin(), l.options.retained_symbols.end());
  auto kept = reachable(l.objects, roots);
  if (!kept) {
    return tl::unexpected(kept.error());
  }
  l.kept = std::move(*kept);
  log.debug("retained reachable sections", {{"sections", l.kept.size()}});

  auto placements = place(l.objects, l.kept, l.options.image_base, l.length);
  if (!placements) {
    return tl::unexpected(placements.error());
  }
  l.placements = std::move(*placements);
  // The map is filled only after the placements are moved into `l`, so its pointers refer to their
  // final storage.
  for (const PlacedSection& placement : l.placements) {
    l.placed.emplace(SectionKey{placement.object_index, placement.section_index}, &placement);
  }
  return {};
}

// Section contents into the image. They are fetched and checked before the
// image is allocated, so a damaged size ends in its error without first
// zeroing gigabytes.
tl::expected<void, ElfError> copy_sections(Linking& l) {
  std::vector<std::pair<const PlacedSection*, std::span<const std::uint8_t>>> contents;
  contents.reserve(l.placements.size());
  for (const PlacedSection& placement : l.placements) {
    const ElfObject& object = l.objects[placement.object_index];
    // Uninitialized data has no bytes to copy; it stays zero from the fill below.
    if (object.sections()[placement.section_index].kind == SectionKind::UninitializedData) {
      continue;
    }
    auto data = object.data(placement.section_index);
    if (!data) {
      return tl::unexpected(data.error());
    }
    // A mismatch between the header size and the fetched bytes stops the link before anything is
    // copied.
    if (data->size() != placement.size) {
      return link_error("section data size mismatch");
    }
    contents.emplace_back(&placement, *data);
  }
  l.image.base = l.options.image_base;
  try {
    // Zero-filling here also gives alignment gaps and uninitialized data their zero bytes.
    l.image.bytes.assign(l.length, 0);
  } catch (const std::bad_alloc&) {
    // A length too large to allocate is reported as ENOMEM rather than thrown.
    return tl::unexpected(ElfError::io_errno(ENOMEM));
  }
  for (const auto& [placement, data] : contents) {
    std::copy(data.begin(), data.end(),
              l.image.bytes.begin() + static_cast<std::ptrdiff_t>(placement->offset));
  }
  return {};
}

// The image's symbol table: every named definition in a placed section at
// its tile address, then the externals.
tl::expected<void, ElfError> resolve_symbols(Linking& l) {
  for (std::size_t o = 0; o < l.objects.size(); ++o) {
    auto symbols = l.objects[o].symbols();
    if (!symbols) {
      return tl::unexpected(symbols.error());
    }
    for (const detail::Symbol& symbol : *symbols) {
      // Local definitions are entered as well as global ones, so one name defined in two placed
      // sections, of any binding, stops the link.
      if (!symbol.definition() || symbol.name_or_empty().empty() || !symbol.section) {
        continue;
      }
      const PlacedSection* placement = l.placement_of(o, *symbol.section);
      if (placement == nullptr) {
        continue;
      }
      // Address is the placement address plus the symbol value, for example 0x1008 + 0x10 =
      // 0x1018; both must fit 32 bits.
      const auto value = base::checked_narrow<std::uint32_t>(symbol.value);
      const auto address =
          value ? base::checked_add<std::uint32_t>(placement->address, *value) : std::nullopt;
      if (!address) {
        return link_error("symbol address overflow");
      }
      if (!l.image.symbols.emplace(std::string(*symbol.name), *address).second) {
        return link_error(fmt::format("duplicate symbol {}", *symbol.name));
      }
    }
  }
  // Externals are entered last and overwrite any defined symbol of the same name.
  for (const auto& [name, address] : l.options.externals) {
    l.image.symbols.insert_or_assign(name, address);
  }
  log.debug("resolved linked symbols", {{"symbols", l.image.symbols.size()}});
  return {};
}

// The tile address a relocation of object `o` refers to, before its addend.
tl::expected<std::int64_t, ElfError> relocation_target(const Linking& l, std::size_t o,
                                                       const detail::Relocation& relocation) {
  const ElfObject& object = l.objects[o];
  // Relocations without a symbol are refused here, though reachable skips them.
  if (relocation.symbol == 0) {
    return link_error("unsupported relocation target Absolute");
  }
  auto symbol = object.symbol(relocation.symbol_table, relocation.symbol);
  if (!symbol) {
    return tl::unexpected(symbol.error());
  }
  // Undefined symbols are found by name in the image table, so resolve_symbols must have run
  // first; externals can satisfy them.
  if (symbol->undefined()) {
    if (!symbol->name) {
      return tl::unexpected(
          ElfError::object(fmt::format("cannot read name of symbol {}", relocation.symbol)));
    }
    const auto found = l.image.symbols.find(std::string(*symbol->name));
    if (found == l.image.symbols.end()) {
      return link_error(fmt::format("undefined symbol {}", *symbol->name));
    }
    return found->second;
  }
  if (!symbol->section) {
    return link_error("absolute symbol unsupported");
  }
  // A defined symbol resolves to the placed address of its own section plus its value, using this
  // object's placements only.
  const PlacedSection* home = l.placement_of(o, *symbol->section);
  if (home == nullptr) {
    return link_error("symbol refers to discarded section");
  }
  const auto value = base::checked_narrow<std::int64_t>(symbol->value);
  const auto sum = value ? base::checked_add<std::int64_t>(home->address, *value) : std::nullopt;
  if (!sum) {
    return link_error("relocation value overflow");
  }
  return *sum;
}

// Every relocation of every placed section applied to the image.
tl::expected<void, ElfError> relocate_sections(Linking& l) {
  for (std::size_t o = 0; o < l.objects.size(); ++o) {
    const ElfObject& object = l.objects[o];
    for (const detail::Section& section : object.sections()) {
      const PlacedSection* placement = l.placement_of(o, section.index);
      if (placement == nullptr) {
        continue;
      }
      auto relocations = object.relocations(section.index);
      if (!relocations) {
        return tl::unexpected(relocations.error());
      }
      for (const detail::Relocation& relocation : *relocations) {
        const auto target = relocation_target(l, o, relocation);
        if (!target) {
          return tl::unexpected(target.error());
        }
        // Example: target 0x1018 with addend -8 gives 0x1010; a result below 0 is refused.
        const auto value = base::checked_add<std::int64_t>(*target, relocation.addend);
        if (!value) {
          return link_error("relocation value overflow");
        }
        if (*value < 0) {
          return link_error("negative relocation value");
        }
        // The location is relative to the image start: the placement offset plus the relocation
        // offset within the section. apply_relocation bounds-checks it against the whole image.
        const auto offset = base::checked_narrow<std::size_t>(relocation.offset);
        const auto location =
            offset ? base::checked_add<std::size_t>(placement->offset, *offset) : std::nullopt;
        if (!location) {
          return link_error("relocation offset overflow");
        }
        auto applied =
            detail::apply_relocation(l.image.bytes, *location, relocation.type,
                                     static_cast<std::uint64_t>(*value), l.options.image_base);
        if (!applied) {
          return tl::unexpected(applied.error());
        }
      }
    }
  }
  return {};
}

tl::expected<void, ElfError> find_entry(Linking& l) {
  const auto entry = l.image.symbols.find(l.options.entry_symbol);
  if (entry == l.image.symbols.end()) {
    return link_error(fmt::format("missing entry symbol {}", l.options.entry_symbol));
  }
  // The entry is looked up in the final symbol table, so an external with the entry name also
  // supplies it.
  l.image.entry = entry->second;
  return {};
}

}  // namespace

tl::expected<LinkedImage, ElfError> link(const std::vector<std::vector<std::uint8_t>>& object_bytes,
                                         const LinkOptions& options) {
  log.info("linking tile image", {{"objects", object_bytes.size()},
                                  {"base", kez::log::Hex{options.image_base}},
                                  {"entry", options.entry_symbol}});
  // Options are bound by reference; every other member starts empty.
  Linking l{options, {}, {}, {}, {}, 0, {}};
  if (auto parsed = parse_objects(l, object_bytes); !parsed) {
    return tl::unexpected(parsed.error());
  }
  using Pass = tl::expected<void, ElfError> (*)(Linking&);
  // The pass order is required: copying needs placements and length, relocation needs the image
  // bytes and the symbol table, and the entry lookup needs the symbol table.
  for (const Pass pass :
       {select_and_place, copy_sections, resolve_symbols, relocate_sections, find_entry}) {
    if (auto done = pass(l); !done) {
      return tl::unexpected(std::move(done.error()));
    }
  }
  log.info("tile image linked", {{"bytes", l.image.bytes.size()},
                                 {"symbols", l.image.symbols.size()},
                                 {"entry", kez::log::Hex{l.image.entry}}});
  return std::move(l.image);
}

}  // namespace kez::elf
