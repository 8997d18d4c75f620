#include "kez/sdk/metadata.hpp"

#include <elf.h>

#include <nlohmann/json.hpp>

namespace kez::sdk {

std::string object_metadata(const ObjectModel& object, const CompileInfo& info) {
  nlohmann::json sections = nlohmann::json::array();
  for (const auto& section : object.sections) {
    std::string flags;
    flags += (section.flags & SHF_ALLOC) != 0 ? "a" : "";
    flags += (section.flags & SHF_WRITE) != 0 ? "w" : "";
    flags += (section.flags & SHF_EXECINSTR) != 0 ? "x" : "";
    sections.push_back({{"name", section.name},
                        {"size", section.size},
                        {"alignment", section.alignment},
                        {"flags", flags},
                        {"nobits", section.nobits},
                        {"relocations", section.relocations.size()}});
  }
  nlohmann::json symbols = nlohmann::json::array();
  for (const auto& sym : object.symbols) {
    nlohmann::json entry{{"name", sym.name},
                         {"binding", sym.binding == Binding::Global ? "global"
                                     : sym.binding == Binding::Weak ? "weak"
                                                                    : "local"},
                         {"type", sym.type == SymbolType::Function ? "function"
                                  : sym.type == SymbolType::Object ? "object"
                                                                   : "notype"},
                         {"defined", sym.section.has_value()}};
    if (sym.section) {
      entry["section"] = object.sections[*sym.section].name;
      entry["offset"] = sym.value;
      entry["size"] = sym.size;
    }
    symbols.push_back(std::move(entry));
  }
  const nlohmann::json document{
      {"format", "sov-gp-metadata"},  {"version", 1},          {"tool", "sovc"},
      {"target", info.target},        {"source", info.source}, {"optimization", info.optimization},
      {"flags", info.flags},          {"machine", kMachine},   {"sections", std::move(sections)},
      {"symbols", std::move(symbols)}};
  // A source path need not be UTF-8; it is stored lossily (U+FFFD) rather than refused, since
  // it only documents where the object came from.
  return document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace kez::sdk
