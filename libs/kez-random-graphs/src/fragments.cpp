/*
 * Builds the random traffic patterns a graph is made of, each drawing from the builder's generator
 * and adding homes, staging buffers, transfers and additions through the builder. Permutation,
 * multicast, gather, scatter and forward all send through send_to. send_to skips the source tile
 * and tiles this phase already delivers the tensor to, and adds a transfer only where a staging
 * buffer was placed. Each fragment ends by noting a one-line summary for the recipe. A Reduction
 * carries state between calls: start_reduction places a one-word home per tile, and each level
 * makes some tiles add their neighbours' values into their own.
 */
#include "fragments.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace kez::random_graphs::detail {
namespace {

// Staging buffers are now and then longer than what arrives, so that a
// transfer writing past its length shows in the poisoned tail.
std::uint32_t staging_bytes(GraphBuilder& builder, std::uint32_t words) {
  // One time in four the buffer gets 4 to 16 extra bytes: for 10 words and a draw of 3, 40 + 12 =
  // 52 bytes.
  const std::uint32_t slack = builder.rng().chance(1, 4) ? 4 * builder.rng().between(1, 4) : 0;
  return 4 * words + slack;
}

// Most staging buffers end with the next phase; some live on so that a
// later phase can send from them.
std::size_t staging_until(GraphBuilder& builder, std::size_t phase) {
  // The buffer lives through phase + 1, or one time in four through up to six phases more: at
  // phase 2 the result is 3, or 4 to 9.
  return phase + 1 + (builder.rng().chance(1, 4) ? builder.rng().between(1, 6) : 0);
}

std::size_t fan_out(GraphBuilder& builder) {
  // Destination counts by roll: 30% one tile, 40% two to eight, 25% nine to 48, 5% 49 to 200.
  const auto roll = builder.rng().between(0, 99);
  if (roll < 30) {
    return 1;
  }
  if (roll < 70) {
    return builder.rng().between(2, 8);
  }
  if (roll < 95) {
    return builder.rng().between(9, 48);
  }
  return builder.rng().between(49, 200);
}

// Sends `words` of the held region to each tile the phase does not yet
// deliver the tensor to; the destinations that got a staging buffer.
std::vector<std::uint16_t> send_to(GraphBuilder& builder, std::size_t phase, const Held& from,
                                   std::uint32_t words, const std::vector<std::uint16_t>& tiles) {
  std::vector<std::uint16_t> reached;
  for (const auto tile : tiles) {
    // A tile that already gets this tensor in this phase is skipped, which also drops a tile
    // listed twice.
    if (tile == from.tile || builder.delivers(phase, from.tensor, tile)) {
      continue;
    }
    const auto staging = builder.add_staging(from.tensor, tile, staging_bytes(builder, words),
                                             phase, staging_until(builder, phase));
    // When add_staging yields nothing, the tile gets no transfer and is left out of the result.
    if (!staging) {
      continue;
    }
    builder.add_transfer(phase, from.tensor, 4 * words, from.tile, tile);
    builder.watch(*staging);
    reached.push_back(tile);
  }
  return reached;
}

}  // namespace

void add_permutation(GraphBuilder& builder, std::size_t phase, unsigned scale) {
  auto& rng = builder.rng();
  const auto roll = rng.between(0, 99);
  // Tile counts: 60% two to 16, 30% 17 to 200, 10% from 201 up to kTileCount.
  const std::size_t count = roll < 60   ? rng.between(2, 16)
                            : roll < 90 ? rng.between(17, 200)
                                        : rng.between(201, kTileCount);
  auto tiles = builder.pick_tiles(count);
  const bool same = rng.chance(1, 2);
  const auto limit = count > 64 ? 8U : kLargestWords;
  const std::uint32_t common = std::min(builder.payload_words(scale), limit);
  // Split into cycles of two or more tiles each.
  std::size_t sent = 0;
  // Cycles take the tiles in list order; a cycle that would leave a single tile behind absorbs it.
  // With 5 tiles left and length 4 drawn, length becomes 5.
  for (std::size_t start = 0; start + 1 < tiles.size();) {
    std::size_t length = rng.between(2, tiles.size() - start);
    if (tiles.size() - start - length == 1) {
      ++length;
    }
    for (std::size_t i = 0; i < length; ++i) {
      const auto source = tiles[start + i];
      // Each tile sends to the next tile in its cycle and the last wraps to the first: a to b, b
      // to c, c to a.
      const auto destination = tiles[start + (i + 1) % length];
      // When same is set, every source sends the common length; otherwise each draws its own,
      // which the note marks with "or so".
      const auto words = same ? common : std::min(builder.payload_words(scale), limit);
      const auto home = builder.add_home(source, words);
      if (!home) {
        continue;
      }
      if (rng.chance(1, 8)) {
        builder.watch(*home);
      }
      sent += send_to(builder, phase, *home, words, {destination}).size();
    }
    start += length;
  }
  builder.note(fmt::format("p{} permutation of {} tiles ({} words{})", phase, sent, common,
                           same ? "" : " or so"));
}

void add_multicast(GraphBuilder& builder, std::size_t phase, unsigned scale) {
  auto& rng = builder.rng();
  std::optional<Held> source;
  const auto held = builder.held_at(phase);
  // One time in three, a region already held at this phase is sent on instead of a new home.
  if (!held.empty() && rng.chance(1, 3)) {
    source = rng.pick(held);
  } else {
    source = builder.add_home(static_cast<std::uint16_t>(rng.between(0, kTileCount - 1)),
                              builder.payload_words(scale),
                              rng.chance(1, 10) ? Area::HomeInReceiveWindow : Area::Home);
  }
  if (!source) {
    return;
  }
  const std::uint32_t region_words = source->bytes / 4;
  // One time in four only a shorter length, 1 to region_words words, is sent.
  const std::uint32_t words =
      rng.chance(1, 4) ? static_cast<std::uint32_t>(rng.between(1, region_words)) : region_words;
  const auto reached =
      send_to(builder, phase, *source, words, builder.pick_tiles(fan_out(builder)));
  std::string shape = fmt::format("p{} multicast {} -> {} tiles ({} words)", phase, source->tile,
                                  reached.size(), words);

  // Relays forward in the same phase what they receive in it, sometimes
  // to a relay of their own.
  std::vector<std::uint16_t> relays;
  for (const auto tile : reached) {
    // Only tiles that lacked the tensor before the phase can relay, so every relay depends on a
    // delivery in this same phase; at most four come from the first receivers.
    if (!builder.holds_before(source->tensor, tile, phase) && rng.chance(1, 6) &&
        relays.size() < 4) {
      relays.push_back(tile);
    }
  }
  for (std::size_t r = 0; r < relays.size(); ++r) {
    // The relay sends from the non-home buffer it just received, 4 * words bytes, live into the
    // next phase.
    const Held relay{source->tensor, relays[r], 0, 4 * words, phase, phase + 1, false};
    const auto forwarded =
        rng.chance(1, 5) ? static_cast<std::uint32_t>(rng.between(1, words)) : words;
    const auto further = send_to(builder, phase, relay, forwarded,
                                 builder.pick_tiles(std::min<std::size_t>(fan_out(builder), 24)));
    shape += fmt::format(", relay {} -> {} tiles ({} words)", relays[r], further.size(), forwarded);
    // The loop re-reads relays.size(), so a receiver appended here as a further relay, up to six
    // in all, is processed too.
    if (!further.empty() && relays.size() < 6 && rng.chance(1, 4)) {
      relays.push_back(rng.pick(further));
    }
  }

  // The same tensor in another length from the same tile: a second group.
  if (rng.chance(1, 8) && region_words > 1) {
    auto other = static_cast<std::uint32_t>(rng.between(1, region_words));
    // Forces a length unlike the first send: 5 against 5 becomes 4, and 1 becomes 2, which
    // region_words > 1 allows.
    if (other == words) {
      other = other == 1 ? 2 : other - 1;
    }
    const auto more =
        send_to(builder, phase, *source, other, builder.pick_tiles(rng.between(1, 6)));
    shape += fmt::format(", and {} words to {} tiles", other, more.size());
  }
  builder.note(shape);
}

void add_gather(GraphBuilder& builder, std::size_t phase, unsigned scale) {
  auto& rng = builder.rng();
  const auto tiles = builder.pick_tiles(rng.between(3, 41));
  const auto destination = tiles.front();
  std::size_t sent = 0;
  for (std::size_t i = 1; i < tiles.size(); ++i) {
    // Each sender gets its own home of at most 64 words, and each sends to the first picked tile.
    const auto words = std::min<std::uint32_t>(builder.payload_words(scale), 64);
    const auto home = builder.add_home(tiles[i], words);
    if (home) {
      sent += send_to(builder, phase, *home, words, {destination}).size();
    }
  }
  builder.note(fmt::format("p{} gather of {} tiles into {}", phase, sent, destination));
}

void add_scatter(GraphBuilder& builder, std::size_t phase, unsigned scale) {
  auto& rng = builder.rng();
  const auto tiles = builder.pick_tiles(rng.between(3, 25));
  const auto source = tiles.front();
  std::size_t sent = 0;
  for (std::size_t i = 1; i < tiles.size(); ++i) {
    const auto words = std::min<std::uint32_t>(builder.payload_words(scale), 64);
    // Each destination gets a separate new home on the source, so the source sends a different
    // tensor to each.
    const auto home = builder.add_home(source, words);
    if (home) {
      sent += send_to(builder, phase, *home, words, {tiles[i]}).size();
    }
  }
  builder.note(fmt::format("p{} scatter of {} tensors from {}", phase, sent, source));
}

void add_forward(GraphBuilder& builder, std::size_t phase, unsigned scale) {
  auto& rng = builder.rng();
  std::vector<Held> received;
  for (const auto& held : builder.held_at(phase)) {
    // Non-home regions are data received in an earlier phase and still held.
    if (!held.home) {
      received.push_back(held);
    }
  }
  // With nothing received yet, a multicast takes this fragment's place so the phase still gets
  // traffic.
  if (received.empty()) {
    add_multicast(builder, phase, scale);
    return;
  }
  const auto from = rng.pick(received);
  auto tiles = builder.pick_tiles(rng.between(1, 8));
  // Back to where the tensor lives, now and then: that tile then holds it
  // twice, and sends later from the staging buffer first.
  for (const auto& home : builder.homes()) {
    if (home.tensor == from.tensor && home.tile != from.tile && rng.chance(1, 3)) {
      tiles.push_back(home.tile);
    }
  }
  // Sends the whole staged region or, one time in three, a shorter length.
  const auto words = static_cast<std::uint32_t>(rng.chance(1, 3) ? rng.between(1, from.bytes / 4)
                                                                 : from.bytes / 4);
  const auto reached = send_to(builder, phase, from, words, tiles);
  builder.note(fmt::format("p{} forward from {} (staged in p{}) -> {} tiles ({} words)", phase,
                           from.tile, from.from, reached.size(), words));
}

void add_compute(GraphBuilder& builder, std::size_t phase) {
  auto& rng = builder.rng();
  const auto& homes = builder.homes();
  if (homes.empty()) {
    return;
  }
  // A set, so a tile drawn twice is processed once; up to 24 draws from the tiles of homes.
  std::set<std::uint16_t> tiles;
  const auto wanted = rng.between(1, 24);
  for (std::size_t i = 0; i < wanted; ++i) {
    tiles.insert(rng.pick(homes).tile);
  }
  std::size_t additions = 0;
  for (const auto tile : tiles) {
    const auto inputs = builder.compute_inputs(tile, phase);
    std::vector<Held> outputs;
    // Only home inputs are written; every input, staged or not, may serve as an operand.
    for (const auto& input : inputs) {
      if (input.home) {
        outputs.push_back(input);
      }
    }
    // One to three additions per tile, each writing a home input as the sum of two inputs drawn at
    // random, possibly the same one twice.
    for (auto count = rng.between(1, 3); count > 0 && !outputs.empty(); --count) {
      const auto& output = rng.pick(outputs);
      builder.add_add(phase, tile, output.tensor, rng.pick(inputs).tensor, rng.pick(inputs).tensor);
      builder.watch(output);
      ++additions;
    }
  }
  builder.note(fmt::format("p{} {} additions on {} tiles", phase, additions, tiles.size()));
}

Reduction start_reduction(GraphBuilder& builder) {
  auto& rng = builder.rng();
  const auto roll = rng.between(0, 99);
  const std::size_t count = roll < 50   ? rng.between(2, 16)
                            : roll < 90 ? rng.between(17, 300)
                                        : rng.between(301, kTileCount);
  Reduction reduction;
  for (const auto tile : builder.pick_tiles(count)) {
    // Each home is one word, or 2 to 4 words one time in ten; only tiles that got a home join.
    const auto home = builder.add_home(tile, rng.chance(1, 10) ? rng.between(2, 4) : 1);
    if (home) {
      reduction.active.push_back(tile);
      reduction.partial.emplace(tile, *home);
    }
  }
  builder.note(fmt::format("reduction over {} tiles", reduction.active.size()));
  return reduction;
}

void add_reduction_level(GraphBuilder& builder, Reduction& reduction, std::size_t exchange,
                         std::size_t compute) {
  auto& rng = builder.rng();
  // Half the time the active tiles are shuffled, so the groups differ from the previous level's
  // order.
  if (rng.chance(1, 2)) {
    rng.shuffle(reduction.active);
  }
  const auto widest = rng.between(2, 6);
  std::vector<std::uint16_t> next;
  std::size_t sums = 0;
  // Splits the active tiles into consecutive groups of 1 to widest; one random member of each
  // group receives from the others and stays active.
  for (std::size_t start = 0; start < reduction.active.size();) {
    const auto size =
        std::min<std::size_t>(rng.between(1, widest), reduction.active.size() - start);
    const auto receiver = reduction.active[start + rng.between(0, size - 1)];
    next.push_back(receiver);
    const auto& sum = reduction.partial.at(receiver);
    for (std::size_t i = start; i < start + size; ++i) {
      const auto child = reduction.active[i];
      if (child == receiver) {
        continue;
      }
      const auto& part = reduction.partial.at(child);
      // The child's one word is staged on the receiver from this exchange until the compute phase;
      // a child that cannot be staged stays active for a later level.
      const auto staging = builder.add_staging(part.tensor, receiver, 4, exchange, compute);
      if (!staging) {
        next.push_back(child);
        continue;
      }
      builder.add_transfer(exchange, part.tensor, 4, child, receiver);
      // The operand order is swapped at random; either way the part is added into the receiver's
      // sum.
      if (rng.chance(1, 2)) {
        builder.add_add(compute, receiver, sum.tensor, sum.tensor, part.tensor);
      } else {
        builder.add_add(compute, receiver, sum.tensor, part.tensor, sum.tensor);
      }
      builder.watch(part);
      ++sums;
    }
    start += size;
  }
  reduction.active = std::move(next);
  // A single remaining tile holds the reduction's result.
  if (reduction.active.size() == 1) {
    builder.watch(reduction.partial.at(reduction.active.front()));
  }
  builder.note(fmt::format("p{}-{} reduction level: {} sums, {} tiles left", exchange, compute,
                           sums, reduction.active.size()));
}

}  // namespace kez::random_graphs::detail
