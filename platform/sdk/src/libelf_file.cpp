/*
 * Runs a libelf write session on an anonymous memfd. create opens the descriptor and an ELF handle
 * on it; callers build headers and sections through elf(), then finish has libelf lay out and
 * write the file before reading its bytes back. The writer owns both the handle and the descriptor
 * and can only be moved.
 */
#include "libelf_file.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kez/sdk/object.hpp"

namespace kez::sdk {

// elf_errmsg(-1) returns the message for libelf's current error.
std::string libelf_error(const char* what) { return std::string{what} + ": " + elf_errmsg(-1); }

tl::expected<LibelfWriter, std::string> LibelfWriter::create() {
  // The libelf version must be set before any other libelf call.
  if (elf_version(EV_CURRENT) == EV_NONE) {
    return tl::unexpected(libelf_error("libelf initialisation"));
  }
  const int fd = memfd_create("sov-elf", MFD_CLOEXEC);
  if (fd < 0) {
    return tl::unexpected(std::string{"memfd_create: "} + std::strerror(errno));
  }
  Elf* elf = elf_begin(fd, ELF_C_WRITE, nullptr);
  // On failure the descriptor is closed here, since no writer exists yet to own it.
  if (elf == nullptr) {
    ::close(fd);
    return tl::unexpected(libelf_error("elf_begin"));
  }
  return LibelfWriter{fd, elf};
}

tl::expected<Elf32_Ehdr*, std::string> LibelfWriter::new_header(Elf32_Half type) {
  Elf32_Ehdr* ehdr = elf32_newehdr(elf_);
  if (ehdr == nullptr) {
    return tl::unexpected(libelf_error("elf32_newehdr"));
  }
  ehdr->e_ident[EI_DATA] = ELFDATA2LSB;
  ehdr->e_ident[EI_OSABI] = ELFOSABI_NONE;
  ehdr->e_type = type;
  ehdr->e_machine = kMachine;
  ehdr->e_version = EV_CURRENT;
  return ehdr;
}

LibelfWriter::LibelfWriter(LibelfWriter&& other) noexcept : fd_(other.fd_), elf_(other.elf_) {
  // The moved-from writer gives up both resources, so its destructor releases nothing.
  other.fd_ = -1;
  other.elf_ = nullptr;
}

LibelfWriter::~LibelfWriter() {
  if (elf_ != nullptr) {
    // The handle is ended before the descriptor it writes to is closed.
    elf_end(elf_);
  }
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

tl::expected<std::vector<std::uint8_t>, std::string> LibelfWriter::finish() {
  // elf_update returns the total file size, or -1 on failure.
  const off_t size = elf_update(elf_, ELF_C_WRITE);
  if (size < 0) {
    return tl::unexpected(libelf_error("elf_update"));
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    // Reads at offset `done` until the whole file is in, retrying on EINTR; a zero read before the
    // end means the file is shorter than elf_update reported.
    const ssize_t got =
        ::pread(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return tl::unexpected(std::string{"reading the written object: "} +
                            (got < 0 ? std::strerror(errno) : "short file"));
    }
    done += static_cast<std::size_t>(got);
  }
  return bytes;
}

}  // namespace kez::sdk
