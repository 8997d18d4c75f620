// The two real device kernels, built with the SDK tools through the
// toolchain driver and linked as the packaging pipeline links them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <gelf.h>

#include "kez/elf/link.hpp"
#include "kez/elf/toolchain.hpp"

namespace kez::elf {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::Key;
using ::testing::Not;

// Total size of an object's allocated sections; the kernels' sections are
// word-aligned and whole words long, so this is also their packed length.
std::size_t allocated_bytes(std::vector<std::uint8_t> bytes) {
  elf_version(EV_CURRENT);
  Elf* elf = elf_memory(reinterpret_cast<char*>(bytes.data()), bytes.size());
  std::size_t total = 0;
  for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
    GElf_Shdr shdr;
    if (gelf_getshdr(scn, &shdr) != nullptr && (shdr.sh_flags & SHF_ALLOC) != 0) {
      EXPECT_EQ(shdr.sh_size % 4, 0U);
      EXPECT_LE(shdr.sh_addralign, 4U);
      total += shdr.sh_size;
    }
  }
  elf_end(elf);
  return total;
}

constexpr const char* runtime_routines[] = {
    "kez_stack_static_worker_barrier", "kez_stack_static_complete", "kez_stack_static_host_run",
    "kez_stack_static_repeat_call"};

class RealKernels : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path sdk = KEZ_ELF_SDK_ROOT;
    char pattern[] = "/tmp/kez-elf-kernels-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    work_ = pattern;
    auto built =
        Toolchain::from_sdk(sdk).build_kernels(device_kernel_sources(KEZ_ELF_DEVICE_DIR), work_);
    ASSERT_TRUE(built.has_value()) << built.error().message();
    objects_ = std::move(*built);
  }
  void TearDown() override {
    if (!work_.empty()) {
      fs::remove_all(work_);
    }
  }

  LinkOptions packaging_options(bool with_add_u32) const {
    LinkOptions options{.image_base = 0x4C010, .entry_symbol = "kez_stack_static_start"};
    if (with_add_u32) {
      options.retained_symbols.push_back("kez_stack_add_u32");
    }
    for (const char* routine : runtime_routines) {
      options.retained_symbols.emplace_back(routine);
    }
    std::sort(options.retained_symbols.begin(), options.retained_symbols.end());
    return options;
  }

  fs::path work_;
  std::vector<std::vector<std::uint8_t>> objects_;
};

TEST_F(RealKernels, KeepExactlyTheReachableSections) {
  const auto with = link(objects_, packaging_options(true));
  ASSERT_TRUE(with.has_value()) << with.error().message();
  const auto without = link(objects_, packaging_options(false));
  ASSERT_TRUE(without.has_value()) << without.error().message();

  // The start routine is the image's first byte, as the loader requires.
  EXPECT_EQ(with->entry, 0x4C010U);
  EXPECT_EQ(without->entry, 0x4C010U);
  for (const auto* image : {&*with, &*without}) {
    for (const char* routine : runtime_routines) {
      EXPECT_THAT(image->symbols, Contains(Key(routine)));
    }
    for (const char* site :
         {"kez_stack_static_program_address", "kez_stack_static_worker_sync_context_base",
          "kez_stack_static_worker_base", "kez_stack_static_completion_address"}) {
      ASSERT_THAT(image->symbols, Contains(Key(site)));
      EXPECT_GE(image->symbols.at(site), 0x4C010U);
      EXPECT_LE(image->symbols.at(site) - 0x4C010U + 4, image->bytes.size());
    }
  }

  // Every section of the runtime is reachable from the packaging roots; the
  // compute kernel's only section is reachable only when retained.
  EXPECT_EQ(without->bytes.size(), allocated_bytes(objects_[0]));
  EXPECT_EQ(with->bytes.size(), allocated_bytes(objects_[0]) + allocated_bytes(objects_[1]));

  // The compute kernel is the last section placed when it is retained, and
  // absent, symbol and bytes, when nothing asks for it.
  ASSERT_THAT(with->symbols, Contains(Key("kez_stack_add_u32")));
  EXPECT_THAT(without->symbols, Not(Contains(Key("kez_stack_add_u32"))));
  const std::uint32_t kernel = with->symbols.at("kez_stack_add_u32");
  EXPECT_GE(kernel - 0x4C010U, without->bytes.size());
  EXPECT_GT(with->bytes.size(), without->bytes.size());
  EXPECT_EQ(std::vector<std::uint8_t>(
                with->bytes.begin(),
                with->bytes.begin() + static_cast<std::ptrdiff_t>(without->bytes.size())),
            without->bytes);
  for (const auto& [name, address] : without->symbols) {
    EXPECT_EQ(with->symbols.at(name), address) << name;
  }
}

}  // namespace
}  // namespace kez::elf
