// kez-sovc-source PATH MEGABYTES: writes the benchmark's generated assembly source, for timing the
// real `sovc` on it.

#include <charconv>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "kez/base/file_io.hpp"
#include "sovc_source.hpp"

int main(int argc, char** argv) {
  std::size_t megabytes = 0;
  // argv[2] is read only when there are exactly three arguments. Otherwise the empty view makes
  // from_chars fail, and the usage message is printed.
  const std::string_view size = argc == 3 ? argv[2] : "";
  const auto [end, error] = std::from_chars(size.data(), size.data() + size.size(), megabytes);
  // Rejects trailing text such as "8MB" as well as zero.
  if (argc != 3 || error != std::errc{} || end != size.data() + size.size() || megabytes == 0) {
    fmt::print(stderr, "usage: kez-sovc-source PATH MEGABYTES\n");
    return 2;
  }
  // Shifting by 20 turns megabytes into bytes; for example, 8 gives 8388608.
  const std::string text = kez::bench::generated_source(megabytes << 20);
  const auto written = kez::base::write_file(
      argv[1], {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  if (!written) {
    fmt::print(stderr, "kez-sovc-source: {}\n", written.error());
    return 1;
  }
  return 0;
}
