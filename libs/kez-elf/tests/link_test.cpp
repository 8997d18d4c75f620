/*
 * Checks link on a small runtime and kernel pair whose layout is worked out in the Fixture
 * comment. The tests cover placement by address alignment, the word written by each relocation
 * type, externals resolving undefined names, and exact error messages. A parameterised table edits
 * a fresh Fixture per case and expects one exact message each. Fixture::link rebuilds both objects
 * on every call, so changes to the TestObjects or options made before it take effect. Reader
 * failures must come back as object errors, and damaged inputs must never crash.
 */
#include "kez/elf/link.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "elf_builder.hpp"

namespace kez::elf {
namespace {

using testing::build_object;
using ::testing::ElementsAre;
using ::testing::Pair;
using testing::TestObject;
using testing::word_at;
using testing::words;

constexpr std::uint32_t base = 0x4C010;

// A static runtime and one kernel, small enough to work out the image by hand:
//   runtime .text (align 16) at 0x4C010, offset 0x00, 16 bytes
//   runtime .data (align 32) at 0x4C020, offset 0x10, 4 bytes (the alignment
//                             applies to the address, so 12 bytes of padding)
//   runtime .bss             at 0x4C024, offset 0x14, 12 zero bytes
//   kernel  .text            at 0x4C030, offset 0x20, 8 bytes
// The runtime's .text.unused and the kernel's .text.other are unreachable.
struct Fixture {
  // The numbered symbols are the 1-based indices relocations use. .text is reached from the entry,
  // and from it .data through "completion" (2) and .bss through "scratch" (6). The type-8
  // relocation at offset 4 targets kez_stack_add_u32 (4), which only the kernel defines.
  TestObject runtime{
      .sections =
          {{.name = ".text", .alignment = 16, .data = words({0x11111111, 0, 0x33333333, 0})},
           {.name = ".text.unused", .data = words({0xDEAD})},
           {.name = ".data", .flags = SHF_ALLOC | SHF_WRITE, .alignment = 32, .data = words({0})},
           {.name = ".bss", .type = SHT_NOBITS, .flags = SHF_ALLOC | SHF_WRITE, .nobits_size = 12}},
      .symbols =
          {{.name = "$d", .section = 2, .type = STT_NOTYPE, .binding = STB_LOCAL},          // 1
           {.name = "completion", .section = 2, .type = STT_OBJECT, .binding = STB_LOCAL},  // 2
           {.name = "kez_stack_static_start", .section = 0},                                // 3
           {.name = "kez_stack_add_u32"},                                                   // 4
           {.name = "unused_fn", .section = 1},                                             // 5
           {.name = "scratch", .section = 3, .type = STT_OBJECT},                           // 6
           {.name = "nowhere"}},                                                            // 7
      .relocations = {{.section = 0, .offset = 4, .type = 8, .symbol = 4},
                      {.section = 0, .offset = 8, .type = 3, .symbol = 6},
                      {.section = 0, .offset = 12, .type = 4, .symbol = 2},
                      {.section = 1, .offset = 0, .type = 4, .symbol = 7},  // ignored: never placed
                      {.section = 2, .offset = 0, .type = 4, .symbol = 3, .addend = 8}},
  };
  // Its .text defines the retained kez_stack_add_u32 and relocates offset 4 against
  // kez_stack_static_start, which is undefined here and resolved from the runtime.
  TestObject kernel{
      .sections = {{.name = ".text", .data = words({0xA0A0A0A0, 0xFFFFFFFF})},
                   {.name = ".text.other", .data = words({1})}},
      .symbols = {{.name = "kez_stack_add_u32", .section = 0},
                  {.name = "kez_stack_other", .section = 1},
                  {.name = "kez_stack_static_start"}},
      .relocations = {{.section = 0, .offset = 4, .type = 7, .symbol = 3}},
  };
  // Retaining kez_stack_add_u32 makes the kernel's .text a root alongside the entry.
  LinkOptions options{.image_base = base,
                      .entry_symbol = "kez_stack_static_start",
                      .retained_symbols = {"kez_stack_add_u32"}};

  tl::expected<LinkedImage, ElfError> link() const {
    return elf::link({build_object(runtime), build_object(kernel)}, options);
  }
};

TEST(Link, PlacesRelocatesAndResolvesTheReachableSections) {
  const auto image = Fixture{}.link();
  ASSERT_TRUE(image.has_value()) << image.error().message();
  EXPECT_EQ(image->base, base);
  EXPECT_EQ(image->entry, base);
  // The size is 0x20 of runtime sections plus the kernel's 8-byte .text; its symbols come from
  // .text.unused and .text.other, which are never placed, and do not appear.
  ASSERT_EQ(image->bytes.size(), 0x28U);
  // The map is ordered by name, and only these four symbols appear: "$d", unused_fn and the
  // kernel's other symbols do not.
  EXPECT_THAT(image->symbols,
              ElementsAre(Pair("completion", 0x4C020U), Pair("kez_stack_add_u32", 0x4C030U),
                          Pair("kez_stack_static_start", 0x4C010U), Pair("scratch", 0x4C024U)));
  const auto& bytes = image->bytes;
  EXPECT_EQ(word_at(bytes, 0x00), 0x11111111U);
  EXPECT_EQ(word_at(bytes, 0x04), 0x4C030U / 4);            // type 8: word address of the kernel
  EXPECT_EQ(word_at(bytes, 0x08), 0x33300000U | 0x4C024U);  // type 3: 20-bit field, upper bits kept
  EXPECT_EQ(word_at(bytes, 0x0C), 0x4C020U);                // type 4 against a local definition
  EXPECT_EQ(word_at(bytes, 0x10), 0x4C018U);                // RELA addend 8
  // The .bss spans offsets 0x14..0x1F (0x4C024..0x4C02F), ending exactly where the kernel's
  // 4-aligned .text starts.
  for (std::size_t i = 0x14; i < 0x20; ++i) {
    EXPECT_EQ(bytes[i], 0) << "uninitialised data at " << i;
  }
  EXPECT_EQ(word_at(bytes, 0x20), 0xA0A0A0A0U);
  EXPECT_EQ(word_at(bytes, 0x24), 0xFFFC0000U | (0x4C010U / 4));  // type 7: 18-bit field
}

// Alignment 32 moves .text from 0x4C010 up to 0x4C020, so 16 zero bytes lead the image and the
// entry moves with it while the base stays put.
TEST(Link, AlignmentAppliesToTheTileAddress) {
  Fixture fixture;
  fixture.runtime.sections[0].alignment = 32;
  const auto image = fixture.link();
  ASSERT_TRUE(image.has_value()) << image.error().message();
  EXPECT_EQ(image->entry, 0x4C020U);
  EXPECT_EQ(std::vector<std::uint8_t>(image->bytes.begin(), image->bytes.begin() + 16),
            std::vector<std::uint8_t>(16, 0));
  EXPECT_EQ(word_at(image->bytes, 0x10), 0x11111111U);
}

// host_buffer (symbol 8) is undefined in both objects, so the type-4 relocation at offset 0 takes
// its value from externals and overwrites 0x11111111.
TEST(Link, ExternalsResolveUndefinedNamesAndReplaceObjectSymbols) {
  Fixture fixture;
  fixture.runtime.symbols.push_back({.name = "host_buffer"});  // 8
  fixture.runtime.relocations.push_back({.section = 0, .offset = 0, .type = 4, .symbol = 8});
  fixture.options.externals = {{"host_buffer", 0x12345678}, {"scratch", 0x60000}};
  const auto image = fixture.link();
  ASSERT_TRUE(image.has_value()) << image.error().message();
  EXPECT_EQ(word_at(image->bytes, 0), 0x12345678U);
  EXPECT_EQ(image->symbols.at("host_buffer"), 0x12345678U);
  EXPECT_EQ(image->symbols.at("scratch"), 0x60000U);
  // A defined symbol is relocated through its placement, not the table.
  EXPECT_EQ(word_at(image->bytes, 8), 0x33300000U | 0x4C024U);
}

// name becomes the parameterised test's suffix; change edits the fixture before linking.
struct Failure {
  const char* name;
  std::function<void(Fixture&)> change;
  std::string message;
};

class LinkFailure : public ::testing::TestWithParam<Failure> {};

TEST_P(LinkFailure, EndsWithTheMessage) {
  Fixture fixture;
  GetParam().change(fixture);
  const auto image = fixture.link();
  ASSERT_FALSE(image.has_value());
  EXPECT_EQ(image.error().message(), GetParam().message);
}

const Failure failures[] = {
    {"RetainedLocalOnly", [](Fixture& f) { f.options.retained_symbols.push_back("completion"); },
     "link error: missing retained symbol completion"},
    {"EntryNotDefined", [](Fixture& f) { f.options.entry_symbol = "kez_stack_nothing"; },
     "link error: missing retained symbol kez_stack_nothing"},
    {"DuplicateGlobalBeforePlacement",
     [](Fixture& f) {
       // A global "scratch" also defined by the runtime. The alignment-3 patch would fail
       // placement, so getting the duplicate message shows the duplicate check runs first.
       f.kernel.symbols.push_back({.name = "scratch", .section = 1});
       f.kernel.patches.push_back({0, testing::sh_addralign_field, 3});  // would fail placement
     },
     "link error: duplicate symbol scratch"},
    {"DuplicateLocalInTheSymbolTable",
     [](Fixture& f) {
       // A local name that clashes with the runtime's local "completion" is reported as well.
       f.kernel.symbols.push_back({.name = "completion", .section = 0, .binding = STB_LOCAL});
     },
     "link error: duplicate symbol completion"},
    {"NonPowerOfTwoAlignment",
     [](Fixture& f) {
       // Written as a raw patch because libelf will not write a non-power-of-two sh_addralign.
       f.kernel.patches.push_back({0, testing::sh_addralign_field, 12});
     },
     "link error: non-power-of-two section alignment"},
    {"KeptEmptySection",
     [](Fixture& f) {
       // A zero-length section with a symbol; the relocation against empty_fn (8) from the placed
       // .text hits a section that is not kept.
       f.runtime.sections.push_back({.name = ".text.empty", .data = {}});
       f.runtime.symbols.push_back({.name = "empty_fn", .section = 4});
       f.runtime.relocations.push_back({.section = 0, .offset = 0, .type = 4, .symbol = 8});
     },
     "link error: symbol refers to discarded section"},
    {"Undefined",
     [](Fixture& f) {
       // The same undefined "nowhere" (7) that the unplaced .text.unused may reference is fatal
       // from a placed section.
       f.runtime.relocations.push_back({.section = 0, .offset = 0, .type = 4, .symbol = 7});
     },
     "link error: undefined symbol nowhere"},
    {"AbsoluteTarget",
     [](Fixture& f) {
       // Symbol 0 is the null symbol.
       f.runtime.relocations.push_back({.section = 0, .offset = 0, .type = 4, .symbol = 0});
     },
     "link error: unsupported relocation target Absolute"},
    {"AbsoluteSymbol",
     [](Fixture& f) {
       f.runtime.symbols.push_back(
           {.name = "fixed", .value = 0x100, .type = STT_OBJECT, .raw_section = SHN_ABS});
       f.runtime.relocations.push_back({.section = 0, .offset = 0, .type = 4, .symbol = 8});
     },
     "link error: absolute symbol unsupported"},
    {"NegativeValue",
     [](Fixture& f) {
       // 0x4C010 (kez_stack_static_start) plus the addend -0x4C011 is -1.
       f.runtime.relocations.push_back(
           {.section = 2, .offset = 0, .type = 4, .symbol = 3, .addend = -0x4C011});
     },
     "link error: negative relocation value"},
    {"OffsetPastTheImage",
     [](Fixture& f) {
       // The kernel's .text is 8 bytes, so a word at offset 8 would cover bytes 8–11, past its
       // end.
       f.kernel.relocations.push_back({.section = 0, .offset = 8, .type = 4, .symbol = 1});
     },
     "link error: relocation outside section"},
    {"Unrepresentable",
     [](Fixture& f) {
       // The value in the message is the address of kez_stack_add_u32, 0x4C030.
       f.kernel.relocations.push_back({.section = 0, .offset = 0, .type = 2, .symbol = 1});
     },
     "link error: unrepresentable relocation type 2 value 0x4c030"},
    {"UnknownType",
     [](Fixture& f) {
       f.kernel.relocations.push_back({.section = 0, .offset = 0, .type = 12, .symbol = 1});
     },
     "link error: unknown Vantrel relocation 12"},
    {"EntryInAnEmptySection",
     [](Fixture& f) {
       // The entry's section is empty and not kept. Retaining kez_stack_static_start keeps the
       // runtime's .text reachable now that the entry no longer roots it.
       f.runtime.sections.push_back({.name = ".text.entry", .data = {}});
       f.runtime.symbols.push_back({.name = "entry", .section = 4});
       f.options.entry_symbol = "entry";
       f.options.retained_symbols.push_back("kez_stack_static_start");
     },
     "link error: missing entry symbol entry"},
    // The reader refuses to decompress an allocated section.
    {"CompressedAllocatedSection",
     [](Fixture& f) {
       // Without SHF_ALLOC the builder can compress the section; the patch restores SHF_ALLOC
       // afterwards, and the message names ELF index 1, the kernel's .text.
       f.kernel.sections[0].data = std::vector<std::uint8_t>(256, 0);
       f.kernel.sections[0].flags = SHF_EXECINSTR;
       f.kernel.sections[0].compress = true;
       f.kernel.patches.push_back(
           {0, testing::sh_flags_field, SHF_ALLOC | SHF_EXECINSTR | SHF_COMPRESSED});
       f.kernel.relocations.clear();
     },
     "object error: cannot decompress section 1: invalid section flags"},
    {"ImageBeyondTheAddressSpace",
     [](Fixture& f) { f.runtime.sections[3].nobits_size = 0xFFFFFFF0; },
     "link error: image address overflow"},
    // Found by fuzzing: a NOBITS section without SHF_ALLOC was placed, so its
    // size (0xF6300FF4 in the input found) made a 4 GiB image.
    {"UnallocatedNobitsSectionIsNotPlaced",
     [](Fixture& f) { f.runtime.sections[3].flags = SHF_WRITE; },
     "link error: symbol refers to discarded section"},
};

// Each case is named by its Failure::name.
INSTANTIATE_TEST_SUITE_P(Messages, LinkFailure, ::testing::ValuesIn(failures),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(Link, ReaderFailuresAreObjectErrors) {
  Fixture fixture;
  // Seven bytes that are not an ELF object; the reader's rejection surfaces as an object error
  // rather than a link error.
  const auto image =
      link({build_object(fixture.runtime), {'n', 'o', 't', ' ', 'E', 'L', 'F'}}, fixture.options);
  ASSERT_FALSE(image.has_value());
  EXPECT_TRUE(image.error().is<ElfError::Object>());
  EXPECT_THAT(image.error().message(), ::testing::StartsWith("object error: "));
}

// Every truncation and byte corruption of the fixture's objects must end in
// a value, never a crash.
TEST(Link, DamagedObjectsNeverCrash) {
  const Fixture fixture;
  const auto runtime = build_object(fixture.runtime);
  const auto kernel = build_object(fixture.kernel);
  // Every strict prefix of the kernel, from empty up to one byte short, linked with an intact
  // runtime.
  for (std::size_t size = 0; size < kernel.size(); ++size) {
    (void)link({runtime, std::vector<std::uint8_t>(
                             kernel.begin(), kernel.begin() + static_cast<std::ptrdiff_t>(size))},
               fixture.options);
  }
  // A larger .bss size is no damage: it legitimately makes an image of up to
  // 4 GiB, too slow to build here.
  const std::size_t bss_size =
      word_at(runtime, 32) + 4 * sizeof(Elf32_Shdr) + testing::sh_size_field;
  for (std::size_t at = 0; at < runtime.size(); ++at) {
    if (at >= bss_size && at < bss_size + 4) {
      continue;
    }
    for (const std::uint8_t value :
         {std::uint8_t{0x00}, std::uint8_t{0xFF}, std::uint8_t{0x81}, std::uint8_t{0x07}}) {
      auto damaged = runtime;
      damaged[at] = value;
      (void)link({damaged, kernel}, fixture.options);
    }
  }
}

}  // namespace
}  // namespace kez::elf
