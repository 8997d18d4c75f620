#include "kez/sdk/metadata.hpp"

#include <elf.h>

#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kez::sdk {
namespace {

// Written straight into the text rather than through a JSON document: for a large object the
// document took more memory than the whole source. The layout is that of nlohmann::json's
// dump(2): keys in sorted order, two spaces per level, "[]" for an empty array.
class MetadataWriter {
 public:
  explicit MetadataWriter(std::size_t estimate) { out_.reserve(estimate); }

  void string(std::string_view text) {
    bool plain = true;
    for (const char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      plain = plain && byte >= 0x20 && byte < 0x7F && c != '"' && c != '\\';
    }
    if (plain) {
      out_ += '"';
      out_ += text;
      out_ += '"';
      return;
    }
    // Escapes, and text that is not UTF-8 (a source path may be anything): stored lossily, each
    // invalid sequence as U+FFFD, rather than refused, since it only documents the origin.
    out_ += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  void number(std::uint64_t value) { fmt::format_to(std::back_inserter(out_), "{}", value); }
  void boolean(bool value) { out_ += value ? "true" : "false"; }

  // A key of the object at `depth`; `first` for the first key of its object.
  void key(std::string_view name, int depth, bool first) {
    out_ += first ? "\n" : ",\n";
    out_.append(static_cast<std::size_t>(2 * depth), ' ');
    out_ += '"';
    out_ += name;
    out_ += "\": ";
  }
  void open(char bracket) { out_ += bracket; }
  // Closes an object or array whose own indentation is `depth`; an empty one stays on its line.
  void close(char bracket, int depth, bool empty = false) {
    if (!empty) {
      out_ += '\n';
      out_.append(static_cast<std::size_t>(2 * depth), ' ');
    }
    out_ += bracket;
  }
  // Starts an element of an array at `depth`.
  void element(int depth, bool first) {
    out_ += first ? "\n" : ",\n";
    out_.append(static_cast<std::size_t>(2 * depth), ' ');
  }

  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

const char* binding_name(Binding binding) {
  return binding == Binding::Global ? "global" : binding == Binding::Weak ? "weak" : "local";
}

const char* type_name(SymbolType type) {
  return type == SymbolType::Function ? "function"
         : type == SymbolType::Object ? "object"
                                      : "notype";
}

}  // namespace

std::string object_metadata(const ObjectModel& object, const CompileInfo& info) {
  // About what each entry takes, so that the text is allocated once.
  MetadataWriter w{512 + 160 * object.sections.size() + 200 * object.symbols.size()};
  w.open('{');
  w.key("flags", 1, true);
  w.open('[');
  for (std::size_t i = 0; i < info.flags.size(); ++i) {
    w.element(2, i == 0);
    w.string(info.flags[i]);
  }
  w.close(']', 1, info.flags.empty());
  w.key("format", 1, false);
  w.string("sov-gp-metadata");
  w.key("machine", 1, false);
  w.number(kMachine);
  w.key("optimization", 1, false);
  w.string(info.optimization);

  w.key("sections", 1, false);
  w.open('[');
  for (std::size_t i = 0; i < object.sections.size(); ++i) {
    const auto& section = object.sections[i];
    std::string flags;
    flags += (section.flags & SHF_ALLOC) != 0 ? "a" : "";
    flags += (section.flags & SHF_WRITE) != 0 ? "w" : "";
    flags += (section.flags & SHF_EXECINSTR) != 0 ? "x" : "";
    w.element(2, i == 0);
    w.open('{');
    w.key("alignment", 3, true);
    w.number(section.alignment);
    w.key("flags", 3, false);
    w.string(flags);
    w.key("name", 3, false);
    w.string(section.name);
    w.key("nobits", 3, false);
    w.boolean(section.nobits);
    w.key("relocations", 3, false);
    w.number(section.relocations.size());
    w.key("size", 3, false);
    w.number(section.size);
    w.close('}', 2);
  }
  w.close(']', 1, object.sections.empty());

  w.key("source", 1, false);
  w.string(info.source);

  w.key("symbols", 1, false);
  w.open('[');
  for (std::size_t i = 0; i < object.symbols.size(); ++i) {
    const auto& sym = object.symbols[i];
    w.element(2, i == 0);
    w.open('{');
    w.key("binding", 3, true);
    w.string(binding_name(sym.binding));
    w.key("defined", 3, false);
    w.boolean(sym.section.has_value());
    w.key("name", 3, false);
    w.string(sym.name);
    if (sym.section) {
      w.key("offset", 3, false);
      w.number(sym.value);
      w.key("section", 3, false);
      w.string(object.sections[*sym.section].name);
      w.key("size", 3, false);
      w.number(sym.size);
    }
    w.key("type", 3, false);
    w.string(type_name(sym.type));
    w.close('}', 2);
  }
  w.close(']', 1, object.symbols.empty());

  w.key("target", 1, false);
  w.string(info.target);
  w.key("tool", 1, false);
  w.string("sovc");
  w.key("version", 1, false);
  w.number(1);
  w.close('}', 0);
  std::string text = w.take();
  text += '\n';
  return text;
}

}  // namespace kez::sdk
