/*
 * Orders one phase's transfers in waves: each pass takes every pending transfer whose source held
 * the tensor before the phase or received it in an earlier wave.
 */
#include "exchange_dependencies.hpp"

#include <set>
#include <utility>

namespace kez::random_graphs::detail {

std::optional<std::vector<std::size_t>> dependency_order(
    const std::vector<compiler::Transfer>& transfers, const HeldBefore& held_before) {
  std::set<std::pair<std::size_t, std::uint16_t>> delivered;  // (tensor, tile)
  std::vector<bool> done(transfers.size(), false);
  std::vector<std::size_t> order;
  order.reserve(transfers.size());
  while (order.size() < transfers.size()) {
    std::vector<std::size_t> wave;
    for (std::size_t i = 0; i < transfers.size(); ++i) {
      const auto& transfer = transfers[i];
      if (!done[i] && (held_before(transfer.tensor, transfer.source_tile) ||
                       delivered.contains({transfer.tensor.value, transfer.source_tile}))) {
        wave.push_back(i);
      }
    }
    // Nothing is ready while some transfers remain, so the rest wait on each other or on data
    // nothing delivers.
    if (wave.empty()) {
      return std::nullopt;
    }
    // Deliveries are recorded only after the whole wave is chosen, so no transfer in a wave relies
    // on another in the same wave.
    for (const std::size_t i : wave) {
      done[i] = true;
      delivered.insert({transfers[i].tensor.value, transfers[i].destination_tile});
      order.push_back(i);
    }
  }
  return order;
}

}  // namespace kez::random_graphs::detail
