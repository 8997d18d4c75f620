// Turns the readable register list of a captured device configuration into
// the configuration file a host replays: "KEZCFG1\0", the record count, then
// (offset, value) records, all u32 little-endian.
//
//   kez-sim-make-configuration SOURCE.txt OUTPUT.kezcfg

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Accepts only "0x" or "0X" followed by hex digits that fill the rest of the text. from_chars
// fails on a value over 32 bits, and a trailing character leaves end short of last. For example,
// "0x1F" gives 31, while "0x", "1F" and "0x1G" give nothing.
std::optional<std::uint32_t> hex_number(const std::string& text) {
  if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  const char* first = text.data() + 2;
  const char* last = text.data() + text.size();
  const auto [end, error] = std::from_chars(first, last, value, 16);
  if (error != std::errc{} || end != last) {
    return std::nullopt;
  }
  return value;
}

void put_u32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    // Low byte first (little-endian): 0x12345678 is appended as 78 56 34 12.
    out.push_back(static_cast<char>(value >> (8 * i)));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: kez-sim-make-configuration SOURCE.txt OUTPUT.kezcfg\n");
    return 2;
  }
  std::ifstream source(argv[1]);
  if (!source) {
    std::fprintf(stderr, "kez-sim-make-configuration: cannot read %s\n", argv[1]);
    return 1;
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> records;
  std::string line;
  // Line numbers count from 1 and include blank and comment lines, so error messages point at the
  // source line.
  for (int number = 1; std::getline(source, line); ++number) {
    // When there is no '#', find returns npos and substr keeps the whole line.
    line = line.substr(0, line.find('#'));
    std::istringstream fields(line);
    std::string offset_text;
    std::string value_text;
    std::string extra;
    if (!(fields >> offset_text)) {
      continue;  // blank or comment
    }
    // A missing value leaves value_text empty, which hex_number rejects.
    fields >> value_text;
    const auto offset = hex_number(offset_text);
    const auto value = hex_number(value_text);
    // A third field, an offset that is not a multiple of 4 or one past 0x7FFFC (the last aligned
    // word below 0x80000) rejects the line. Any bad line ends the run with nothing written.
    if (!offset || !value || (fields >> extra) || *offset % 4 != 0 || *offset > 0x7FFFC) {
      std::fprintf(stderr, "%s:%d: expected \"0xOFFSET 0xVALUE\" with a register offset\n", argv[1],
                   number);
      return 1;
    }
    // Records keep file order, and repeated offsets are all kept.
    records.emplace_back(*offset, *value);
  }
  // The seven-character constructor plus an explicit '\0' makes the 8-byte magic.
  std::string bytes("KEZCFG1", 7);
  bytes.push_back('\0');
  // Total size is 12 + 8 × records; for example, two records make 28 bytes.
  put_u32(bytes, static_cast<std::uint32_t>(records.size()));
  for (const auto& [offset, value] : records) {
    put_u32(bytes, offset);
    put_u32(bytes, value);
  }
  // Written beside the target and renamed, so a failed build leaves no partial file.
  const std::filesystem::path output(argv[2]);
  const std::filesystem::path partial = output.string() + ".partial";
  {
    // trunc overwrites any .partial left by an earlier failed run.
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A stream that failed to open, or failed to write, also fails the flush.
    if (!out.flush()) {
      std::fprintf(stderr, "kez-sim-make-configuration: cannot write %s\n", partial.c_str());
      return 1;
    }
  }
  std::error_code error;
  // The error_code overload reports a failed rename instead of throwing. Usage mistakes exit with
  // 2 and every other failure with 1.
  std::filesystem::rename(partial, output, error);
  if (error) {
    std::fprintf(stderr, "kez-sim-make-configuration: cannot write %s: %s\n", argv[2],
                 error.message().c_str());
    return 1;
  }
  return 0;
}
