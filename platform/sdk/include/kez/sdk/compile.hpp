#pragma once

// What `sovc` does between reading a source and writing its `.gp` file: assembly, the ELF object,
// its metadata and the container.

#include <cstdint>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "kez/sdk/metadata.hpp"

namespace kez::sdk {

// The `.gp` file of `source`, or the one-line message `sovc` prints ("SRC:LINE: error: ...").
// The source is taken so that its memory, and then the assembler's, is given back as soon as a
// stage is done with it: for a large source the stages together would hold several times its size.
[[nodiscard]] tl::expected<std::vector<std::uint8_t>, std::string> compile_gp(
    std::vector<std::uint8_t> source, const CompileInfo& info);

}  // namespace kez::sdk
