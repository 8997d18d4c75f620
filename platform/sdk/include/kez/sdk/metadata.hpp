#pragma once

// The metadata that `sovc` stores next to the object in a `.gp` file.

#include <string>
#include <vector>

#include "kez/sdk/object.hpp"

namespace kez::sdk {

struct CompileInfo {
  std::string source;
  std::string target;
  std::string optimization;  // "-O2"
  std::vector<std::string> flags;
};

// JSON text: tool, target, source, flags, and per-section and per-symbol
// summaries of the object.
[[nodiscard]] std::string object_metadata(const ObjectModel& object, const CompileInfo& info);

}  // namespace kez::sdk
