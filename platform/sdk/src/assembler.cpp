/*
 * Turns assembly source into an ObjectModel in two stages: reading every statement, then resolving
 * references. assemble pulls statements from a StatementReader and hands each one to
 * Assembler::statement. That method peels off leading labels and dispatches to a directive handler
 * or to instruction encoding, and bytes go to the current section, which becomes .text on first
 * use. A symbolic operand cannot be settled while reading, so each one leaves a relocation without
 * a target plus a PendingReference. resolve runs after the last statement and points those
 * relocations at local labels, section offsets or symbols. Errors carry the file and the value of
 * line, so line must be set before each statement is handled.
 */
#include "kez/sdk/assembler.hpp"

#include <elf.h>

#include <algorithm>
#include <array>
#include <bit>
#include <deque>
#include <functional>

#include <fmt/format.h>

#include "kez/isa/isa.hpp"
#include "source_text.hpp"

namespace kez::sdk {

std::string SourceError::display() const {
  return fmt::format("{}:{}: error: {}", file, line, message);
}

namespace {

using text::Expr;

// A symbolic reference waiting for the whole file to be read.
struct PendingReference {
  // Indices into object.sections and into that section's relocations; indices rather than
  // references, since both vectors keep growing while the file is read.
  std::size_t section = 0;
  std::size_t relocation = 0;
  std::string_view name;  // into the source, or into Assembler::kept_names
  // Line of the referring statement, restored in resolve so an unresolved name is reported there.
  std::size_t line = 0;
};

// A .L label is kept apart from object.symbols, so it never becomes a symbol of its own, and
// resolve turns references to it into section-relative relocations.
struct LocalLabel {
  std::string name;
  std::size_t section = 0;
  std::uint32_t offset = 0;
};

// .globl and .weak refuse these names, and resolve treats an undefined one as an error rather than
// as an external symbol.
bool is_local_label(std::string_view name) { return name.starts_with(".L"); }

// With a relocation section for each and the symbol and name tables, the object's section count
// stays below the ELF reserved indices (0xff00) without extended numbering.
constexpr std::size_t kMaxSections = 32000;

// Finds names kept elsewhere, by their position there, through open addressing. A slot is 8 bytes
// where a node of std::unordered_map takes some 60, and a lookup touches one slot and the name:
// with a symbol every few hundred bytes of source, the symbol tables decide both the assembler's
// memory and much of its time.
class NameIndex {
 public:
  // The position of `name`; `name_of(position)` is the name kept at a position.
  template <typename NameOf>
  std::optional<std::uint32_t> find(std::string_view name, const NameOf& name_of) const {
    // Nothing has been inserted yet, so there are no slots to probe.
    if (slots_.empty()) {
      return std::nullopt;
    }
    const auto hash = hash_of(name);
    // Linear probing from the hash's home slot. The loop always ends because insert keeps at least
    // half the slots empty.
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.position == kEmpty) {
        return std::nullopt;
      }
      // Comparing the stored hash first means name_of, and so the name itself, is read only on a
      // hash match.
      if (slot.hash == hash && name_of(slot.position) == name) {
        return slot.position;
      }
    }
  }
  // Records a name that is not in the index yet.
  void insert(std::string_view name, std::uint32_t position) {
    // Grows before the insert that would fill more than half the slots, and the first insert grows
    // from zero slots to 64. Example: with 64 slots and 32 names, the next insert gives (32+1)*2 =
    // 66 > 64 and doubles the table to 128.
    if ((count_ + 1) * 2 > slots_.size()) {
      grow();
    }
    // place does not compare names, so inserting a name twice would add a second slot; callers
    // look the name up first.
    place(Slot{hash_of(name), position});
    ++count_;
  }

 private:
  // Marks a slot that was never used; entries are never removed, so a lookup may stop at the first
  // such slot.
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFF;
  struct Slot {
    std::uint32_t hash = 0;
    std::uint32_t position = kEmpty;
  };
  static std::uint32_t hash_of(std::string_view name) {
    // Only the low 32 bits of the standard hash are kept, both to compare and to choose the home
    // slot.
    return static_cast<std::uint32_t>(std::hash<std::string_view>{}(name));
  }
  void place(Slot slot) {
    std::size_t i = slot.hash & mask_;
    while (slots_[i].position != kEmpty) {
      i = (i + 1) & mask_;
    }
    slots_[i] = slot;
  }
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    // Sizes stay powers of two (64, 128, ...), so & mask_ works as a modulo.
    slots_.assign(std::max<std::size_t>(64, old.size() * 2), Slot{});
    mask_ = slots_.size() - 1;
    // Reinsertion uses the stored hash and never needs the names; positions keep their meaning in
    // the new slots.
    for (const Slot& slot : old) {
      if (slot.position != kEmpty) {
        place(slot);
      }
    }
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t count_ = 0;
};

// State of one assembly run, built by assemble and dropped once its object has been moved out.
struct Assembler {
  Assembler(std::string_view source_text, std::string_view file_name)
      : source(source_text), file(file_name) {}

  // Statement text and operands are views into this text, and lasting compares addresses against
  // it.
  std::string_view source;
  std::string_view file;
  ObjectModel object;
  // Index of the section receiving output; empty until something needs a section, at which point
  // section() opens .text.
  std::optional<std::size_t> current;
  NameIndex symbol_index;  // into object.symbols
  text::NameMap<std::size_t> section_index;
  std::vector<LocalLabel> local_labels;
  NameIndex local_index;  // into local_labels
  // Values from .set and .equ; parse_expr is given these, and they never enter object.symbols.
  text::NameMap<std::int64_t> constants;
  std::vector<PendingReference> pending;
  // Names of references made on lines that were edited (comments taken out), whose text does not
  // outlive the line; a deque, so that they never move.
  std::deque<std::string> kept_names;
  std::size_t line = 0;
  // Each handler refills this with split_operands before reading, so a handler must finish with
  // its operands before the next split.
  std::vector<std::string_view> parts;  // operands of the statement at hand, storage reused

  // Every error is tagged with whatever line holds at the time of the call.
  tl::unexpected<SourceError> fail(std::string message) const {
    return tl::unexpected(SourceError{std::string{file}, line, std::move(message)});
  }

  std::optional<std::uint32_t> find_symbol(std::string_view name) const {
    return symbol_index.find(
        name, [&](std::uint32_t at) -> std::string_view { return object.symbols[at].name; });
  }

  std::optional<std::uint32_t> find_local(std::string_view name) const {
    return local_index.find(
        name, [&](std::uint32_t at) -> std::string_view { return local_labels[at].name; });
  }

  // Returns the existing index, or else appends an undefined Local symbol of no type. Directives
  // and references create symbols this way before any definition.
  std::size_t symbol(std::string_view name) {
    if (const auto found = find_symbol(name)) {
      return *found;
    }
    object.symbols.push_back(
        Symbol{std::string{name}, Binding::Local, SymbolType::NoType, std::nullopt, 0, 0});
    symbol_index.insert(name, static_cast<std::uint32_t>(object.symbols.size() - 1));
    return object.symbols.size() - 1;
  }

  // A name seen before returns its existing section whatever flags are passed now;
  // section_directive compares the flags afterwards.
  std::size_t section_named(std::string_view name, std::uint32_t flags, bool nobits) {
    if (const auto found = section_index.find(name); found != section_index.end()) {
      return found->second;
    }
    // A new section starts with alignment 4 and no bytes.
    object.sections.push_back(Section{std::string{name}, flags, nobits, 4, {}, 0, {}});
    section_index.emplace(std::string{name}, object.sections.size() - 1);
    return object.sections.size() - 1;
  }

  // Always yields a section: when none is selected yet, it opens .text as allocated and
  // executable.
  tl::expected<Section*, SourceError> section() {
    if (!current) {
      current = section_named(".text", SHF_ALLOC | SHF_EXECINSTR, false);
    }
    return &object.sections[*current];
  }

  tl::expected<void, SourceError> emit_word(std::uint32_t word) {
    auto sec = section();
    if ((*sec)->nobits) {
      return fail(fmt::format("data in nobits section {}", text::excerpt((*sec)->name)));
    }
    // Keeps offsets within 32 bits: a size above 0xFFFFFFFB would wrap on += 4.
    if ((*sec)->size > 0xFFFFFFFFu - 4) {
      return fail("section too large");
    }
    // Little-endian: 0x11223344 is stored as 44 33 22 11.
    const std::array<std::uint8_t, 4> bytes{
        static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8),
        static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 24)};
    (*sec)->bytes.insert((*sec)->bytes.end(), bytes.begin(), bytes.end());
    (*sec)->size += 4;
    return {};
  }

  tl::expected<void, SourceError> emit_zeros(std::uint32_t count) {
    auto sec = section();
    if ((*sec)->size > 0xFFFFFFFFu - count) {
      return fail("section too large");
    }
    // A nobits section only counts size, and its bytes vector stays empty.
    if (!(*sec)->nobits) {
      (*sec)->bytes.insert((*sec)->bytes.end(), count, 0);
    }
    (*sec)->size += count;
    return {};
  }

  // A view that stays valid until the whole source is assembled.
  std::string_view lasting(std::string_view name) {
    // A view cut from the source already lasts the whole run. Any other view, such as text from an
    // edited line, is copied into kept_names, whose elements emplace_back on a deque never moves.
    const auto at = reinterpret_cast<std::uintptr_t>(name.data());
    const auto start = reinterpret_cast<std::uintptr_t>(source.data());
    if (at >= start && at + name.size() <= start + source.size()) {
      return name;
    }
    return kept_names.emplace_back(name);
  }

  // Requires current to be set, and must run before the word is emitted: the relocation records
  // sec.size as its offset, which is where that word will land. Its target stays empty until
  // resolve fills it in.
  void relocate(std::uint32_t type, const Expr& expr) {
    auto& sec = object.sections[*current];
    sec.relocations.push_back(Relocation{sec.size, type, std::nullopt, 0, expr.offset});
    pending.push_back(
        PendingReference{*current, sec.relocations.size() - 1, lasting(*expr.symbol), line});
  }

  tl::expected<void, SourceError> define_label(std::string_view name) {
    auto sec = section();
    const std::uint32_t offset = (*sec)->size;
    // Local labels are checked only against each other, not against symbols or constants.
    if (is_local_label(name)) {
      if (find_local(name)) {
        return fail(fmt::format("symbol {} is already defined", text::excerpt(name)));
      }
      local_labels.push_back(LocalLabel{std::string{name}, *current, offset});
      local_index.insert(name, static_cast<std::uint32_t>(local_labels.size() - 1));
      return {};
    }
    // A .set name cannot also be a label.
    if (constants.contains(name)) {
      return fail(fmt::format("symbol {} is already defined", text::excerpt(name)));
    }
    auto& sym = object.symbols[symbol(name)];
    // Having a section means already defined. A symbol created earlier by .globl, .type or a
    // reference has no section yet and takes this definition.
    if (sym.section) {
      return fail(fmt::format("symbol {} is already defined", text::excerpt(name)));
    }
    sym.section = *current;
    sym.value = offset;
    return {};
  }

  tl::expected<void, SourceError> statement(std::string_view statement) {
    // Leading labels.
    for (;;) {
      std::size_t end = 0;
      while (end < statement.size() && text::is_identifier_char(statement[end])) {
        ++end;
      }
      if (end == 0 || end >= statement.size() || statement[end] != ':' ||
          !text::is_identifier(statement.substr(0, end))) {
        break;
      }
      if (auto ok = define_label(statement.substr(0, end)); !ok) {
        return ok;
      }
      statement = text::trim(statement.substr(end + 1));
    }
    // A line holding only labels is complete.
    if (statement.empty()) {
      return {};
    }
    std::size_t end = 0;
    // The head may contain '-', so a hyphenated mnemonic is read whole.
    while (end < statement.size() &&
           (text::is_identifier_char(statement[end]) || statement[end] == '-')) {
      ++end;
    }
    const auto head = statement.substr(0, end);
    const auto rest = text::trim(statement.substr(end));
    if (head.empty()) {
      return fail(fmt::format("cannot parse '{}'", text::excerpt(statement)));
    }
    // A leading dot selects a directive; anything else must be a mnemonic.
    if (head.front() == '.') {
      return directive(head, rest);
    }
    return instruction(head, rest);
  }

  tl::expected<Expr, SourceError> expr(std::string_view operand) {
    // parse_expr sees the .set constants. What it returns may still name a symbol, which each
    // caller checks.
    auto parsed = text::parse_expr(operand, constants);
    if (!parsed) {
      return fail(parsed.error());
    }
    return *parsed;
  }

  // Only expressions with no symbol part pass, as needed for counts, sizes and alignments.
  tl::expected<std::int64_t, SourceError> constant(std::string_view operand) {
    auto value = expr(operand);
    if (!value) {
      return tl::unexpected(value.error());
    }
    if (value->symbol) {
      return fail(fmt::format("'{}' is not a constant", text::excerpt(operand)));
    }
    return value->offset;
  }

  tl::expected<void, SourceError> instruction(std::string_view mnemonic, std::string_view rest) {
    const auto* def = isa::find_mnemonic(mnemonic);
    if (def == nullptr) {
      return fail(fmt::format("unknown mnemonic '{}'", text::excerpt(mnemonic)));
    }
    text::split_operands(rest, parts);
    const auto& operands = parts;
    // The operand count must match the definition exactly.
    if (operands.size() != def->operand_count) {
      return fail(fmt::format("{} takes {} operand{}, got {}", def->mnemonic, def->operand_count,
                              def->operand_count == 1 ? "" : "s", operands.size()));
    }
    // Both section checks come before any operand is parsed, so an instruction in .bss fails here
    // whatever its operands.
    const Section& sec = **section();
    if (sec.nobits) {
      return fail(fmt::format("instruction in nobits section {}", text::excerpt(sec.name)));
    }
    if (sec.size % 4 != 0) {
      // The tile fetches whole words from word addresses; a branch could not reach this one.
      return fail(fmt::format("instruction at offset {:#x} of {} is not word-aligned", sec.size,
                              text::excerpt(sec.name)));
    }
    // values starts zeroed, and a symbolic operand leaves its field at zero for the relocation to
    // fill.
    isa::Instruction ins{def->op, {}};
    std::optional<std::pair<std::uint32_t, Expr>> reference;
    for (std::size_t i = 0; i < operands.size(); ++i) {
      const auto& operand = def->operands[i];
      if (operand.kind == isa::OperandKind::Reg) {
        const auto reg = text::parse_register(operands[i]);
        if (!reg) {
          return fail(fmt::format("operand {} of {} must be a register $m0..$m15, got '{}'",
                                  operand.name, def->mnemonic, text::excerpt(operands[i])));
        }
        ins.values[i] = *reg;
        continue;
      }
      auto value = expr(operands[i]);
      if (!value) {
        return tl::unexpected(value.error());
      }
      if (!value->symbol) {
        ins.values[i] = value->offset;
        continue;
      }
      // An operand whose definition has no relocation type accepts only constants.
      if (operand.relocation == isa::kRelocNone) {
        return fail(fmt::format("operand {} of {} must be a constant, got '{}'", operand.name,
                                def->mnemonic, text::excerpt(operands[i])));
      }
      reference = std::pair{operand.relocation, *value};
    }
    // Encoding before relocate means a failed encode leaves no relocation behind.
    const auto word = isa::encode(ins);
    if (!word) {
      return fail(word.error());
    }
    if (reference) {
      relocate(reference->first, reference->second);
    }
    return emit_word(*word);
  }

  tl::expected<void, SourceError> align(std::int64_t bytes) {
    // Accepts powers of two from 1 to 65536. bytes is known to be positive before the unsigned
    // cast, so negatives never reach has_single_bit.
    if (bytes <= 0 || bytes > 0x10000 || !std::has_single_bit(static_cast<std::uint64_t>(bytes))) {
      return fail(fmt::format("alignment {} is not a power of two up to 65536", bytes));
    }
    auto sec = section();
    const auto alignment = static_cast<std::uint32_t>(bytes);
    (*sec)->alignment = std::max((*sec)->alignment, alignment);
    // Example: size 6 with alignment 4 gives (4 - 2) % 4 = 2 bytes of padding; size 8 gives (4 -
    // 0) % 4 = 0.
    const std::uint32_t pad = (alignment - (*sec)->size % alignment) % alignment;
    return emit_zeros(pad);
  }

  tl::expected<void, SourceError> section_directive(std::string_view rest) {
    text::split_operands(rest, parts);
    const auto& args = parts;
    if (args.empty() || !text::is_identifier(args[0])) {
      return fail("expected a section name");
    }
    const auto name = args[0];
    std::uint32_t flags = 0;
    bool nobits = false;
    // An explicit flag string replaces the name-based defaults below. Without one, the flags come
    // from the name's prefix, and any other name gets no flags.
    if (args.size() >= 2) {
      const auto quoted = args[1];
      if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') {
        return fail("section flags must be a quoted string");
      }
      for (const char c : quoted.substr(1, quoted.size() - 2)) {
        switch (c) {
          case 'a':
            flags |= SHF_ALLOC;
            break;
          case 'w':
            flags |= SHF_WRITE;
            break;
          case 'x':
            flags |= SHF_EXECINSTR;
            break;
          case 'M':
            flags |= SHF_MERGE;
            break;
          case 'S':
            flags |= SHF_STRINGS;
            break;
          case 'T':
            flags |= SHF_TLS;
            break;
          default:
            return fail(fmt::format("unsupported section flag '{}'", text::excerpt({&c, 1})));
        }
      }
    } else if (name.starts_with(".text")) {
      flags = SHF_ALLOC | SHF_EXECINSTR;
    } else if (name.starts_with(".data")) {
      flags = SHF_ALLOC | SHF_WRITE;
    } else if (name.starts_with(".bss")) {
      flags = SHF_ALLOC | SHF_WRITE;
      nobits = true;
    } else if (name.starts_with(".rodata")) {
      flags = SHF_ALLOC;
    }
    // A third argument may only set the type: @nobits or %nobits makes the section nobits, while
    // progbits leaves it as it is.
    if (args.size() >= 3) {
      if (args[2] == "@nobits" || args[2] == "%nobits") {
        nobits = true;
      } else if (args[2] != "@progbits" && args[2] != "%progbits") {
        return fail(fmt::format("unsupported section type '{}'", text::excerpt(args[2])));
      }
    }
    if (args.size() > 3) {
      return fail("too many section arguments");
    }
    // Going over the limit ends the run with an error, so the section just created is never
    // output.
    current = section_named(name, flags, nobits);
    if (object.sections.size() > kMaxSections) {
      return fail(fmt::format("more than {} sections", kMaxSections));
    }
    const auto& sec = object.sections[*current];
    // Only a directive that gives flags is checked against an existing section; a bare '.section
    // .data' reuses the section's flags as they stand.
    if (args.size() >= 2 && (sec.flags != flags || sec.nobits != nobits)) {
      return fail(fmt::format("section {} changes its flags", text::excerpt(name)));
    }
    return {};
  }

  tl::expected<void, SourceError> symbol_list(std::string_view rest, Binding binding) {
    text::split_operands(rest, parts);
    const auto& names = parts;
    if (names.empty()) {
      return fail("expected a symbol name");
    }
    for (const auto name : names) {
      // .L names are refused because they never become symbols.
      if (!text::is_identifier(name) || is_local_label(name)) {
        return fail(fmt::format("'{}' is not a symbol name", text::excerpt(name)));
      }
      // The symbol need not be defined yet, and a later .globl or .weak for the same name
      // overwrites the binding.
      object.symbols[symbol(name)].binding = binding;
    }
    return {};
  }

  tl::expected<void, SourceError> type_directive(std::string_view rest) {
    text::split_operands(rest, parts);
    const auto& args = parts;
    if (args.size() != 2 || !text::is_identifier(args[0])) {
      return fail(".type takes a symbol and a type");
    }
    auto kind = args[1];
    // Drops one @ or % prefix, so @function, %function and function all mean the same.
    if (!kind.empty() && (kind.front() == '@' || kind.front() == '%')) {
      kind.remove_prefix(1);
    }
    SymbolType type = SymbolType::NoType;
    if (kind == "function" || kind == "STT_FUNC") {
      type = SymbolType::Function;
    } else if (kind == "object" || kind == "STT_OBJECT") {
      type = SymbolType::Object;
    } else if (kind != "notype" && kind != "STT_NOTYPE") {
      return fail(fmt::format("unsupported symbol type '{}'", text::excerpt(args[1])));
    }
    object.symbols[symbol(args[0])].type = type;
    return {};
  }

  tl::expected<void, SourceError> size_directive(std::string_view rest) {
    text::split_operands(rest, parts);
    const auto& args = parts;
    if (args.size() != 2 || !text::is_identifier(args[0])) {
      return fail(".size takes a symbol and a size");
    }
    auto& sym = object.symbols[symbol(args[0])];
    // Whitespace is dropped so that '. - foo' and '.-foo' both match the special form below.
    std::string compact;
    for (const char c : args[1]) {
      if (c != ' ' && c != '\t') {
        compact += c;
      }
    }
    // Example: foo defined at offset 8 in a section now 20 bytes long gives size 20 - 8 = 12.
    if (compact == ".-" + std::string{args[0]}) {
      // foo must be defined in the current section, or the subtraction would mix offsets from
      // different sections.
      if (!sym.section || sym.section != current) {
        return fail(
            fmt::format("{} is not defined in the current section", text::excerpt(args[0])));
      }
      sym.size = object.sections[*current].size - sym.value;
      return {};
    }
    auto value = constant(args[1]);
    if (!value) {
      return tl::unexpected(value.error());
    }
    if (*value < 0 || *value > 0xFFFFFFFF) {
      return fail(fmt::format("size {} is out of range", *value));
    }
    sym.size = static_cast<std::uint32_t>(*value);
    return {};
  }

  tl::expected<void, SourceError> directive(std::string_view name, std::string_view rest) {
    if (name == ".section") {
      return section_directive(rest);
    }
    // These shorthands pass their own name as the operand list, so '.bss' acts as '.section .bss'
    // with the name-based defaults.
    if (name == ".text" || name == ".data" || name == ".bss" || name == ".rodata") {
      if (!rest.empty()) {
        return fail(fmt::format("{} takes no operands", text::excerpt(name)));
      }
      return section_directive(name);
    }
    if (name == ".globl" || name == ".global") {
      return symbol_list(rest, Binding::Global);
    }
    if (name == ".weak") {
      return symbol_list(rest, Binding::Weak);
    }
    if (name == ".type") {
      return type_directive(rest);
    }
    if (name == ".size") {
      return size_directive(rest);
    }
    if (name == ".align" || name == ".balign" || name == ".p2align") {
      text::split_operands(rest, parts);
      const auto& args = parts;
      if (args.size() != 1) {
        return fail(fmt::format("{} takes one operand", name));
      }
      auto value = constant(args[0]);
      if (!value) {
        return tl::unexpected(value.error());
      }
      if (name == ".p2align") {
        // Capping the exponent at 16 keeps 1 << value within align's 65536 limit.
        if (*value < 0 || *value > 16) {
          return fail(fmt::format("alignment 2^{} is out of range", *value));
        }
        return align(std::int64_t{1} << *value);
      }
      return align(*value);
    }
    if (name == ".word" || name == ".long" || name == ".4byte") {
      text::split_operands(rest, parts);
      const auto& args = parts;
      if (args.empty()) {
        return fail(fmt::format("{} needs at least one value", name));
      }
      for (const auto arg : args) {
        auto value = expr(arg);
        if (!value) {
          return tl::unexpected(value.error());
        }
        // A symbolic value is written as a zero word with a 32-bit word relocation. The nobits
        // check comes before relocate so that no relocation is recorded for a word that is then
        // refused.
        if (value->symbol) {
          if (auto sec = section(); (*sec)->nobits) {
            return fail(fmt::format("data in nobits section {}", text::excerpt((*sec)->name)));
          }
          relocate(isa::kRelocWord32, *value);
          if (auto ok = emit_word(0); !ok) {
            return ok;
          }
          continue;
        }
        // Signed and unsigned 32-bit values are both accepted: -1 is stored as 0xFFFFFFFF.
        if (value->offset < -0x80000000LL || value->offset > 0xFFFFFFFFLL) {
          return fail(fmt::format("value {} does not fit a word", value->offset));
        }
        if (auto ok = emit_word(static_cast<std::uint32_t>(value->offset)); !ok) {
          return ok;
        }
      }
      return {};
    }
    if (name == ".zero" || name == ".space" || name == ".skip") {
      text::split_operands(rest, parts);
      const auto& args = parts;
      if (args.size() != 1) {
        return fail(fmt::format("{} takes one operand", name));
      }
      auto value = constant(args[0]);
      if (!value) {
        return tl::unexpected(value.error());
      }
      // A single reservation is capped at 0x1000000 bytes.
      if (*value < 0 || *value > 0x1000000) {
        return fail(fmt::format("size {} is out of range", *value));
      }
      return emit_zeros(static_cast<std::uint32_t>(*value));
    }
    if (name == ".set" || name == ".equ") {
      text::split_operands(rest, parts);
      const auto& args = parts;
      if (args.size() != 2 || !text::is_identifier(args[0])) {
        return fail(fmt::format("{} takes a name and a constant", name));
      }
      // Names already taken by symbols, including those only named by .globl or .type, or by local
      // labels are refused. A repeated .set of the same constant replaces its value.
      if (find_symbol(args[0]) || find_local(args[0])) {
        return fail(fmt::format("symbol {} is already defined", text::excerpt(args[0])));
      }
      auto value = constant(args[1]);
      if (!value) {
        return tl::unexpected(value.error());
      }
      constants[std::string{args[0]}] = *value;
      return {};
    }
    // Accepted and ignored.
    if (name == ".file" || name == ".ident") {
      return {};
    }
    return fail(fmt::format("unknown directive '{}'", text::excerpt(name)));
  }

  // Points every relocation at its symbol once all labels are known.
  tl::expected<void, SourceError> resolve() {
    for (const auto& ref : pending) {
      // Errors below report the referring line, not the last line read.
      line = ref.line;
      auto& relocation = object.sections[ref.section].relocations[ref.relocation];
      // A local label takes precedence over a symbol of the same name: the relocation targets the
      // label's section, and the label's offset is added to the addend already there.
      if (const auto label = find_local(ref.name)) {
        relocation.section = local_labels[*label].section;
        relocation.addend += local_labels[*label].offset;
        continue;
      }
      if (is_local_label(ref.name)) {
        return fail(fmt::format("undefined local label {}", text::excerpt(ref.name)));
      }
      // symbol() creates the entry when only a reference names it, so every external reference
      // gets a symbol.
      const std::size_t index = symbol(ref.name);
      auto& sym = object.symbols[index];
      if (!sym.section && sym.binding == Binding::Local) {
        sym.binding = Binding::Global;  // an undefined reference is external
      }
      // A defined Local symbol becomes section-relative, like a local label. Global and weak
      // symbols, defined or not, are referenced by index.
      if (sym.section && sym.binding == Binding::Local) {
        relocation.section = *sym.section;
        relocation.addend += sym.value;
        continue;
      }
      relocation.symbol = index;
    }
    for (auto& sym : object.symbols) {
      if (!sym.section && sym.binding == Binding::Local) {
        sym.binding = Binding::Global;  // named in .type/.size only: external
      }
    }
    return {};
  }
};

}  // namespace

tl::expected<ObjectModel, SourceError> assemble(std::string_view source,
                                                std::string_view file_name) {
  Assembler assembler{source, file_name};
  // A lexical error carries its own line and message, independent of assembler.line.
  const auto lexical = [&](const text::LexicalError& error) {
    return tl::unexpected(SourceError{std::string{file_name}, error.first, error.second});
  };
  text::StatementReader reader{source};
  for (;;) {
    const auto statement = reader.next();
    if (!statement) {
      return lexical(statement.error());
    }
    // An empty optional marks the end of the source.
    if (!*statement) {
      break;
    }
    // Set before statement() so that its errors carry this line.
    assembler.line = (*statement)->line;
    if (auto ok = assembler.statement((*statement)->text); !ok) {
      // An unterminated comment or string anywhere is the error to report, even after this one:
      // what follows it was never meant as statements.
      auto rest = reader.next();
      while (rest && *rest) {
        rest = reader.next();
      }
      if (!rest) {
        return lexical(rest.error());
      }
      return tl::unexpected(ok.error());
    }
  }
  // Resolution needs every label, so it runs only after the last statement.
  if (auto ok = assembler.resolve(); !ok) {
    return tl::unexpected(ok.error());
  }
  return std::move(assembler.object);
}

}  // namespace kez::sdk
