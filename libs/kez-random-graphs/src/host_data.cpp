/*
 * Derives the host-side data for a graph's host bindings. Each input gets a fixed word pattern
 * derived from its name, so the same graph always receives the same inputs. Outputs are listed by
 * name only.
 */
#include "kez/random_graphs/host_data.hpp"

#include <algorithm>

namespace kez::random_graphs {

bool has_host_bindings(const runtime::ExecutableGraph& graph) {
  return !graph.host_inputs.empty() || !graph.host_outputs.empty();
}

std::uint64_t flat_bytes(const package::Binding& binding) {
  std::uint64_t bytes = 0;
  for (const auto& slice : binding.slices) {
    // The length is the furthest slice end, not the sum of sizes: slices {0,8} and {16,4} give 20
    // bytes, or 5 words after rounding up.
    bytes = std::max(bytes, slice.file_offset + slice.size);
  }
  return bytes;
}

std::vector<std::uint32_t> host_input_words(const package::Binding& binding) {
  const std::uint64_t bytes = flat_bytes(binding);
  // FNV-1a of the name seeds the words; each word mixes in its position.
  std::uint32_t seed = 0x811C9DC5;
  for (const char c : binding.name) {
    seed = (seed ^ static_cast<std::uint8_t>(c)) * 0x01000193;
  }
  std::vector<std::uint32_t> words((bytes + 3) / 4);
  for (std::size_t i = 0; i < words.size(); ++i) {
    // Each word depends only on the name and its index, so reruns reproduce identical inputs.
    words[i] = seed ^ (static_cast<std::uint32_t>(i) * 0x9E3779B1U + 0x7F4A7C15U);
  }
  return words;
}

runtime::HostData host_data_of(const runtime::ExecutableGraph& graph) {
  runtime::HostData host;
  for (const auto& binding : graph.host_inputs) {
    // Bindings with the same name keep the last one's words.
    host.inputs.insert_or_assign(binding.name, host_input_words(binding));
  }
  for (const auto& binding : graph.host_outputs) {
    host.outputs.push_back(binding.name);
  }
  return host;
}

}  // namespace kez::random_graphs
