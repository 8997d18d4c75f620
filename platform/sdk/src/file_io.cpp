/*
 * Reads a whole file into a byte vector, and writes a byte vector over a file, truncating it. Each
 * failure reports the path and the errno text.
 */
#include "file_io.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace kez::sdk {

tl::expected<std::vector<std::uint8_t>, std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return tl::unexpected("cannot read " + path + ": " + std::strerror(errno));
  }
  std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>()};
  // Reaching end of file sets eofbit rather than badbit, so only a real read error fails here.
  if (in.bad()) {
    return tl::unexpected("cannot read " + path + ": " + std::strerror(errno));
  }
  return bytes;
}

tl::expected<void, std::string> write_file(const std::string& path,
                                           const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    return tl::unexpected("cannot write " + path + ": " + std::strerror(errno));
  }
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so testing the stream afterwards also catches errors from that
  // final write.
  out.close();
  if (!out) {
    return tl::unexpected("cannot write " + path + ": " + std::strerror(errno));
  }
  return {};
}

}  // namespace kez::sdk
