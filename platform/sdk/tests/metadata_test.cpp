/*
 * Checks that object_metadata produces exactly the JSON document built here independently from the
 * assembled object and the compile info, dumped with two-space indentation and a trailing newline.
 * The cases are a full object, an empty source, and a source path that needs escapes and holds
 * bytes that are not UTF-8.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kez/sdk/assembler.hpp"
#include "kez/sdk/metadata.hpp"

namespace kez::sdk {
namespace {

using nlohmann::json;

// The metadata document as README.md describes it, built independently of the writer.
json expected_document(const ObjectModel& object, const CompileInfo& info) {
  json sections = json::array();
  for (const auto& s : object.sections) {
    std::string flags;
    // Flag letters always come in the order a, w, x, from the ELF bits SHF_ALLOC 0x2, SHF_WRITE
    // 0x1 and SHF_EXECINSTR 0x4; a writable data section gives "aw".
    flags += (s.flags & 0x2) != 0 ? "a" : "";
    flags += (s.flags & 0x1) != 0 ? "w" : "";
    flags += (s.flags & 0x4) != 0 ? "x" : "";
    sections.push_back({{"name", s.name},
                        {"size", s.size},
                        {"alignment", s.alignment},
                        {"flags", flags},
                        {"nobits", s.nobits},
                        {"relocations", s.relocations.size()}});
  }
  json symbols = json::array();
  for (const auto& sym : object.symbols) {
    json entry{{"name", sym.name},
               {"binding", sym.binding == Binding::Global ? "global"
                           : sym.binding == Binding::Weak ? "weak"
                                                          : "local"},
               {"type", sym.type == SymbolType::Function ? "function"
                        : sym.type == SymbolType::Object ? "object"
                                                         : "notype"},
               {"defined", sym.section.has_value()}};
    // Only defined symbols get section, offset and size; an undefined one such as ext carries only
    // defined false.
    if (sym.section) {
      entry["section"] = object.sections[*sym.section].name;
      entry["offset"] = sym.value;
      entry["size"] = sym.size;
    }
    symbols.push_back(entry);
  }
  // nlohmann::json objects keep their keys sorted, so the dump lists keys alphabetically whatever
  // order they are written in here.
  return json{
      {"format", "sov-gp-metadata"}, {"version", 1},          {"tool", "sovc"},
      {"target", info.target},       {"source", info.source}, {"optimization", info.optimization},
      {"flags", info.flags},         {"machine", kMachine},   {"sections", sections},
      {"symbols", symbols}};
}

struct MetadataCase {
  std::string name;
  std::string source;
  CompileInfo info;
};

// The writer lays the text out itself; it must stay the document, formatted as a JSON library
// formats it with two-space indentation, so that readers and diffs of metadata see no change.
TEST(Metadata, IsTheDocumentOfTheObjectIndentedByTwo) {
  const std::vector<MetadataCase> cases{
      {"sections, symbols and flags",
       "  .text\n  .globl f\n  .type f, @function\nf: call $m10, ext\n  .size f, . - f\n"
       "  .data\n  .weak w\nw: .word f\n  .bss\n  .type b, @object\nb: .zero 8\n",
       {"dir/k.S", "kez21", "-O3", {"-g", "-Werror"}}},
      {"nothing in it", "", {"e.S", "kez21", "-O2", {}}},
      {"a source path to escape and one that is not UTF-8",
       "  br $m0\n",
       {"a \"quoted\"\\path\twith\x01 and \xff\xfe.S", "kez21", "-O0", {"-g"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto object = assemble(c.source, c.info.source);
    ASSERT_TRUE(object.has_value()) << object.error().display();
    // error_handler_t::replace writes U+FFFD for the bytes 0xFF and 0xFE instead of throwing, and
    // ensure_ascii false leaves other non-ASCII text unescaped; the writer must match both.
    EXPECT_EQ(
        object_metadata(*object, c.info),
        expected_document(*object, c.info).dump(2, ' ', false, json::error_handler_t::replace) +
            "\n");
  }
}

}  // namespace
}  // namespace kez::sdk
