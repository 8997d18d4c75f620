// Writes the tile bootloader ELF file to the path given as the only argument.

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "kez/base/file_io.hpp"
#include "kez/sdk/bootloader.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    fmt::print(stderr, "usage: sov-make-bootloader OUT.elf\n");
    return 2;
  }
  const auto elf = kez::sdk::bootloader_elf(kez::sdk::bootloader_image());
  if (!elf) {
    fmt::print(stderr, "sov-make-bootloader: {}\n", elf.error());
    return 1;
  }
  if (auto written = kez::base::write_file(argv[1], *elf); !written) {
    fmt::print(stderr, "sov-make-bootloader: {}\n", written.error());
    return 1;
  }
  return 0;
}
