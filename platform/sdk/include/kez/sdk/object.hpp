#pragma once

// The assembler's in-memory object: sections with their bytes and
// relocations, and the symbols, before they are written as ELF.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kez::sdk {

inline constexpr std::uint16_t kMachine = 0xF8;

enum class Binding : std::uint8_t { Local, Global, Weak };
enum class SymbolType : std::uint8_t { NoType, Function, Object };

struct Relocation {
  std::uint32_t offset = 0;  // within the section
  std::uint32_t type = 0;
  // A named symbol (index into `ObjectModel::symbols`) or, for references to
  // local labels, the section symbol of `section`.
  std::optional<std::size_t> symbol;
  std::size_t section = 0;
  std::int64_t addend = 0;
  bool operator==(const Relocation&) const = default;
};

struct Section {
  std::string name;
  std::uint32_t flags = 0;  // SHF_ALLOC / SHF_WRITE / SHF_EXECINSTR / ...
  bool nobits = false;
  std::uint32_t alignment = 4;
  std::vector<std::uint8_t> bytes;  // empty for nobits
  std::uint32_t size = 0;           // bytes.size() unless nobits
  std::vector<Relocation> relocations;
  bool operator==(const Section&) const = default;
};

struct Symbol {
  std::string name;
  Binding binding = Binding::Local;
  SymbolType type = SymbolType::NoType;
  std::optional<std::size_t> section;  // none: undefined
  std::uint32_t value = 0;             // offset within the section
  std::uint32_t size = 0;
  bool operator==(const Symbol&) const = default;
};

struct ObjectModel {
  std::vector<Section> sections;
  std::vector<Symbol> symbols;  // named symbols, in order of first appearance
  bool operator==(const ObjectModel&) const = default;
};

}  // namespace kez::sdk
