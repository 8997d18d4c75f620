#pragma once

// The generator's working state: the schedule being built, free memory per
// tile, the tensors each tile holds and the regions to read back.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "kez/exchange/topology.hpp"
#include "kez/random_graphs/rng.hpp"
#include "kez/runtime/executable_graph.hpp"

namespace kez::random_graphs::detail {

inline constexpr std::uint16_t kTileCount = exchange::kK910TileCount;
// Staging buffers must lie in the receive window; tensors' homes go above
// the runtime data region (for some graphs from just past its smallest
// end, where the packaging may refuse them), or now and then into the
// receive window too.
inline constexpr std::uint32_t kReceiveStart = 0x50000;
inline constexpr std::uint32_t kReceiveEnd = 0x58000;
inline constexpr std::uint32_t kHomeStart = 0x60000;
inline constexpr std::uint32_t kLowestHome = 0x58200;
inline constexpr std::uint32_t kHomeEnd = 0xE8000;
inline constexpr std::uint32_t kLargestWords = 4148;

enum class Area { Staging, Home, HomeInReceiveWindow };

// A region of one tile that holds a tensor's data from phase `from` until
// (not including) phase `until`.
struct Held {
  compiler::TensorId tensor;
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  std::uint32_t bytes = 0;
  std::size_t from = 0;
  std::size_t until = 0;
  bool home = false;
};

class GraphBuilder {
 public:
  explicit GraphBuilder(Rng& rng);

  Rng& rng() { return rng_; }
  [[nodiscard]] std::size_t phase_count() const { return schedule_.phases.size(); }
  std::size_t add_exchange_phase();
  std::size_t add_compute_phase();
  [[nodiscard]] bool is_exchange(std::size_t phase) const {
    return schedule_.phases[phase].exchange() != nullptr;
  }

  compiler::TensorId new_tensor() { return compiler::TensorId{next_tensor_++}; }
  std::optional<std::uint32_t> place(std::uint16_t tile, std::uint32_t bytes, Area area);

  // A new tensor's home, filled with random words.
  std::optional<Held> add_home(std::uint16_t tile, std::uint32_t words, Area area = Area::Home);
  // A staging buffer the exchange phase fills, live until `until`, often
  // poisoned beforehand so that a transfer that never arrives shows.
  std::optional<Held> add_staging(compiler::TensorId tensor, std::uint16_t tile,
                                  std::uint32_t bytes, std::size_t phase, std::size_t until);
  void add_transfer(std::size_t phase, compiler::TensorId tensor, std::uint32_t bytes,
                    std::uint16_t source, std::uint16_t destination);
  void add_add(std::size_t phase, std::uint16_t tile, compiler::TensorId output,
               compiler::TensorId left, compiler::TensorId right);

  // Whether the phase already delivers the tensor to the tile.
  [[nodiscard]] bool delivers(std::size_t phase, compiler::TensorId tensor,
                              std::uint16_t tile) const {
    return delivered_.contains({phase, tensor.value, tile});
  }
  // Whether the tile holds the tensor when the phase starts.
  [[nodiscard]] bool holds_before(compiler::TensorId tensor, std::uint16_t tile,
                                  std::size_t phase) const;
  // Regions that hold data when the phase starts.
  [[nodiscard]] std::vector<Held> held_at(std::size_t phase) const;
  // Homes, and staging buffers whose life ends at the compute phase, on a tile.
  [[nodiscard]] std::vector<Held> compute_inputs(std::uint16_t tile, std::size_t phase) const;
  [[nodiscard]] const std::vector<Held>& homes() const { return homes_; }

  // Tiles drawn without repeats, from the whole array or from a window.
  std::vector<std::uint16_t> pick_tiles(std::size_t count);
  // A payload length in words; `scale` 0 keeps it small, 2 allows the largest.
  std::uint32_t payload_words(unsigned scale);

  // The phase's transfers in a random order: order decides grouping and
  // colouring ties.
  void shuffle_transfers(std::size_t phase) {
    rng_.shuffle(schedule_.phases[phase].exchange()->transfers);
  }

  void watch(const Held& region) { watched_.push_back(region); }

  // Whether nothing of the tile lies in [start, end); reserving takes it.
  [[nodiscard]] bool free_range(std::uint16_t tile, std::uint32_t start, std::uint32_t end) const;
  void reserve(std::uint16_t tile, std::uint32_t start, std::uint32_t end);
  // Host bindings, in the order the graph lists them.
  void add_host_input(package::Binding binding) { host_inputs_.push_back(std::move(binding)); }
  void add_host_output(package::Binding binding) { host_outputs_.push_back(std::move(binding)); }
  void note(std::string text) { recipe_.push_back(std::move(text)); }
  [[nodiscard]] std::string recipe() const;

  // The graph with outputs made of watched regions, at most `max_words` words.
  runtime::ExecutableGraph finish(std::size_t max_words);

 private:
  void fill_home(const Held& home);
  std::vector<std::uint32_t> random_words(std::size_t count);

  Rng& rng_;
  std::uint32_t home_start_ = kHomeStart;
  compiler::Schedule schedule_;
  std::vector<runtime::InitialBuffer> buffers_;
  std::size_t next_tensor_ = 0;
  std::size_t next_operation_ = 0;
  std::map<std::uint16_t, std::vector<std::pair<std::uint32_t, std::uint32_t>>> used_;
  std::vector<Held> homes_;
  std::vector<Held> stagings_;
  std::set<std::tuple<std::size_t, std::size_t, std::uint16_t>> delivered_;
  std::vector<Held> watched_;
  std::vector<package::Binding> host_inputs_;
  std::vector<package::Binding> host_outputs_;
  std::vector<std::string> recipe_;
};

}  // namespace kez::random_graphs::detail
