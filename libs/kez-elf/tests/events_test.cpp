// The events of a kernel build and a link, as the installed subscriber
// writes them. The subscriber is process-wide, so one test holds them all.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "elf_builder.hpp"
#include "kez/base/log_subscriber.hpp"
#include "kez/elf/link.hpp"
#include "kez/elf/toolchain.hpp"

namespace kez::elf {
namespace {

namespace fs = std::filesystem;
using testing::build_object;
using ::testing::HasSubstr;
using testing::words;

TEST(Events, KernelBuildAndLink) {
  // Static storage keeps the stream alive after the test returns, since the process-wide
  // subscriber's sink still writes to it.
  static std::ostringstream stream;
  // Debug for kez_elf lets the two DEBUG link lines checked below through, while everything else
  // stays at Info.
  const log::Filter filter{log::Level::Info, {{"kez_elf", log::Level::Debug}}};
  ASSERT_TRUE(log::install_subscriber(std::make_unique<log::Subscriber>(
      filter, log::Format::Text, std::make_shared<spdlog::sinks::ostream_sink_mt>(stream))));

  // mkdtemp replaces the X's in place, so pattern then holds the created directory's name.
  char pattern[] = "/tmp/kez-elf-events-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path root = pattern;
  fs::create_directories(root / "bin");
  // One 8-byte .text section, one global symbol at its start, and one type-4 relocation at offset
  // 4 against that symbol.
  const auto object =
      build_object({.sections = {{.name = ".text", .alignment = 16, .data = words({1, 0})}},
                    .symbols = {{.name = "kez_stack_static_start", .section = 0}},
                    .relocations = {{.section = 0, .offset = 4, .type = 4, .symbol = 1}}});
  std::ofstream(root / "k.o", std::ios::binary)
      .write(reinterpret_cast<const char*>(object.data()),
             static_cast<std::streamsize>(object.size()));
  // Without flags the graph-program path is the compiler's sixth argument.
  std::ofstream(root / "bin" / "sovc") << "#!/bin/sh\n: > \"$6\"\n";
  std::ofstream(root / "bin" / "sov-objdump")
      << "#!/bin/sh\n[ \"$1\" = extract ] && cat '" << (root / "k.o").string() << "'\nexit 0\n";
  // owner_all includes execute permission, which the scripts need to run.
  fs::permissions(root / "bin" / "sovc", fs::perms::owner_all);
  fs::permissions(root / "bin" / "sov-objdump", fs::perms::owner_all);

  const auto artifact = Toolchain::from_sdk(root).compile(root / "k.S", root / "out", "k", {});
  ASSERT_TRUE(artifact.has_value()) << artifact.error().message();
  // The object's only section holds the entry, so it is placed at the base, making the entry
  // 0x4c010 and the image 8 bytes.
  const auto image =
      link({object}, {.image_base = 0x4C010, .entry_symbol = "kez_stack_static_start"});
  ASSERT_TRUE(image.has_value()) << image.error().message();
  // The directory can go before the checks, since every event is already in the stream.
  fs::remove_all(root);

  const std::string text = stream.str();
  // Paths are printed as given, and the base is printed in lowercase hex.
  EXPECT_THAT(text, HasSubstr(" INFO compiling kernel source=" + (root / "k.S").string() +
                              " name=k target=kez21\n"));
  EXPECT_THAT(text,
              HasSubstr(" INFO kernel artifact created object=" + (root / "out" / "k.o").string() +
                        " metadata=" + (root / "out" / "k.json").string() + "\n"));
  EXPECT_THAT(
      text,
      HasSubstr(" INFO linking tile image objects=1 base=0x4c010 entry=kez_stack_static_start\n"));
  EXPECT_THAT(text, HasSubstr(" DEBUG retained reachable sections sections=1\n"));
  EXPECT_THAT(text, HasSubstr(" DEBUG resolved linked symbols symbols=1\n"));
  // bytes=8 comes from the two words of .text.
  EXPECT_THAT(text, HasSubstr(" INFO tile image linked bytes=8 symbols=1 entry=0x4c010\n"));
}

}  // namespace
}  // namespace kez::elf
