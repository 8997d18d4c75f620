#pragma once

// Reproducible graphs on disk: one JSON object holding the graph whole, the
// seed it was drawn from, what went into it and how it failed when written.

#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <string>

#include "kez/runtime/executable_graph.hpp"

namespace kez::random_graphs {

struct GraphRecord {
  std::uint64_t seed = 0;
  std::string recipe;
  std::string defect;
  // The verdict when the record was written, for people; never compared.
  std::string failure;
  runtime::ExecutableGraph graph;
};

[[nodiscard]] std::string to_json(const GraphRecord& record);
[[nodiscard]] tl::expected<GraphRecord, std::string> from_json(const std::string& text);

[[nodiscard]] tl::expected<void, std::string> write_record(const std::filesystem::path& path,
                                                           const GraphRecord& record);
[[nodiscard]] tl::expected<GraphRecord, std::string> read_record(const std::filesystem::path& path);

}  // namespace kez::random_graphs
