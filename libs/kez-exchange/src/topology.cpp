/*
 * Maps logical tile numbers of the k910 layout to physical ones and builds exchange plans between
 * tiles. point_to_point gives a sender row and a receiver row that carries a leading patch index
 * for finalize_point_receiver. multicast gives a sender row and one receiver row per receiver.
 * Both use sender_row for the sender, timed from time_to_mux so the first word reaches the
 * receiving multiplexer at a set cycle. Receivers use one of three templates chosen by count: up
 * to 51 words, exactly 52, or more.
 */
#include "kez/exchange/topology.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "kez/base/checked.hpp"
#include "kez/base/log.hpp"
#include "kez/exchange/instructions.hpp"
#include "kez/exchange/timing.hpp"

namespace kez::exchange {
namespace {

constexpr kez::log::Target log{"kez_exchange"};

// The receiver's multiplexer sees the first word at this cycle of the row.
constexpr std::int32_t kPointReceiveCycle = 112;
// Largest start or receive cycle an XPIC delay field can hold.
constexpr std::int32_t kMaxMulticastCycle = 0xFFF;
// Receive-side settings of the data XPIC delays.
constexpr std::uint32_t kReceiveMux = 0x640;
// Bits 14 and 16 of a PIC delay's c field, set on every multicast receiver.
constexpr std::uint32_t kPicReceiveBits = 0x14000;

tl::unexpected<ExchangeError> schedule(std::string_view text) {
  return tl::unexpected(ExchangeError{ExchangeError::Schedule{text}});
}

// Fills a row word by word.
struct RowCursor {
  ExchangeRow row{};
  std::size_t next = 0;
  void push(std::uint32_t word) { row.at(next++) = word; }
};

// Sync, optional lead delay, the send (and its long tail), optional trailing
// delay and the return: the sender row shared by both plans.
tl::expected<ExchangeRow, ExchangeError> sender_row(std::int32_t sender_delay,
                                                    std::uint32_t send_direction,
                                                    std::uint32_t tail_direction,
                                                    std::uint32_t count) {
  RowCursor cursor;
  cursor.push(kSyncExchange);
  // A sender_delay of -1 means no lead delay, so the send starts right after the sync.
  if (sender_delay >= 0) {
    cursor.push(delay(static_cast<std::uint32_t>(sender_delay)));
  }
  // One send carries at most 64 words. For example, 100 words give a send of 64 and a send_off
  // with immediate 35, which moves the other 36.
  const auto send = encode_send(std::min<std::uint32_t>(count, 64) - 1, send_direction, 0);
  if (!send) {
    return tl::unexpected(send.error());
  }
  cursor.push(*send);
  if (count > 64) {
    cursor.push(send_off(count - 65, tail_direction, 0));
  }
  // Only short sends with a small lead get a trailing delay. For example, a delay of -1 and a
  // count of 2 give delay(3).
  const std::int32_t trailing_delay = 4 - sender_delay - static_cast<std::int32_t>(count);
  if (trailing_delay >= 0) {
    cursor.push(delay(static_cast<std::uint32_t>(trailing_delay)));
  }
  cursor.push(kReturnM10);
  return cursor.row;
}

}  // namespace

std::uint16_t k910_logical_to_physical(std::uint16_t logical) {
  const std::uint16_t pair = logical >> 1;
  const std::uint16_t lane = logical & 1;
  // Logical numbers come in pairs, and each block of 23 pairs fills one column over 23 rows, with
  // odd blocks running bottom to top. For example, logical 47 is pair 23, lane 1, block 1, row 22
  // and column 1, which gives physical 22 * 64 + 1 + 2 = 1411.
  const std::uint16_t block = pair / 23;
  std::uint16_t row = pair % 23;
  if ((block & 1) != 0) {
    row = static_cast<std::uint16_t>(22 - row);
  }
  const auto column = static_cast<std::uint16_t>((block >> 1) * 4 + (block & 1));
  return static_cast<std::uint16_t>(row * 64 + column + lane * 2);
}

std::optional<std::uint16_t> k910_physical_to_logical(std::uint32_t physical) {
  // The physical numbers of the board are 0..1471 too, in another order.
  static const std::vector<std::uint16_t> logical_of = [] {
    std::vector<std::uint16_t> inverse(kK910TileCount);
    for (std::uint16_t logical = 0; logical < kK910TileCount; ++logical) {
      inverse[k910_logical_to_physical(logical)] = logical;
    }
    return inverse;
  }();
  // Physical numbers past the table have no logical tile.
  if (physical >= logical_of.size()) {
    return std::nullopt;
  }
  return logical_of[physical];
}

tl::expected<void, ExchangeError> validate_count(std::uint32_t count) {
  if (count < 1 || count > kMaxTransferWords) {
    return tl::unexpected(ExchangeError{ExchangeError::Count{count}});
  }
  return {};
}

Topology Topology::k910() {
  Topology topology;
  topology.logical_to_physical.reserve(kK910TileCount);
  for (std::uint16_t logical = 0; logical < kK910TileCount; ++logical) {
    topology.logical_to_physical.push_back(k910_logical_to_physical(logical));
  }
  return topology;
}

tl::expected<std::uint16_t, ExchangeError> Topology::physical(std::uint16_t logical) const {
  if (logical >= logical_to_physical.size()) {
    return tl::unexpected(ExchangeError{ExchangeError::Tile{logical}});
  }
  return logical_to_physical[logical];
}

tl::expected<Plan, ExchangeError> Topology::point_to_point(std::uint16_t sender_logical,
                                                           std::uint16_t receiver_logical,
                                                           std::uint32_t count) const {
  if (auto valid = validate_count(count); !valid) {
    return tl::unexpected(valid.error());
  }
  if (sender_logical == receiver_logical) {
    return tl::unexpected(ExchangeError{ExchangeError::DuplicateTile{}});
  }
  const auto sender_tile = physical(sender_logical);
  if (!sender_tile) {
    return tl::unexpected(sender_tile.error());
  }
  const auto receiver_tile = physical(receiver_logical);
  if (!receiver_tile) {
    return tl::unexpected(receiver_tile.error());
  }
  const std::uint32_t sender = *sender_tile;
  const std::uint32_t receiver = *receiver_tile;

  const std::uint32_t send_direction = direction(sender, receiver);
  const std::int32_t mux_time = time_to_mux(sender, receiver);
  // Twice the receiver's 64-tile group, which is added to the PIC delay of the receive.
  const std::uint32_t receiver_phase = (receiver >> 6) * 2;

  // The send starts sender_delay + 1 cycles after the sync so that its first
  // word reaches the receiver's multiplexer at cycle 112.
  const std::int32_t sender_delay = (kPointReceiveCycle - 1) - mux_time;
  // For sender 0 and receiver 0x14, time_to_mux is -24, so sender_delay is 135. A delay of -1 is
  // allowed and leaves out the lead delay.
  if (sender_delay < -1 || sender_delay > 0x7FFFF) {
    return schedule("sender delay");
  }

  Plan plan;
  auto sender_words = sender_row(sender_delay, send_direction, send_direction, count);
  if (!sender_words) {
    return tl::unexpected(sender_words.error());
  }
  plan.sender = *sender_words;

  auto& r = plan.receiver;
  r[0] = 1;  // index, once word 0 is dropped, of the word naming the sender
  r[1] = kSyncExchange;
  r[2] = delay_xpic(kPointReceiveCycle, 0, 0);
  // In the long branch the XPIC carries count - 53, so 100 words store 47. The short branch stores
  // count - 1 there instead.
  if (count <= 51) {
    r[3] = delay_xpic(count - 1, 0, kReceiveMux);
    r[4] = delay_pic(51 - count + receiver_phase, 0, 0);
    r[5] = delay(count + 4);
  } else if (count == 52) {
    r[3] = delay_pic(receiver_phase + 50, 0, 0);
    r[4] = delay_xpic(0, 0, kReceiveMux);
    r[5] = delay(56);
  } else {
    r[3] = delay_pic(receiver_phase + 51, 0, 0);
    r[4] = delay_xpic(count - 53, 0, kReceiveMux);
    r[5] = delay(56);
  }
  r[6] = kReturnM10;

  if (log.enabled(kez::log::Level::Debug)) {
    log.debug("assembled point-to-point exchange", {{"sender_logical", sender_logical},
                                                    {"receiver_logical", receiver_logical},
                                                    {"count", count}});
  }
  return plan;
}

tl::expected<MulticastPlan, ExchangeError> Topology::multicast(
    std::uint16_t sender_logical, std::span<const std::uint16_t> receiver_logical,
    std::uint32_t count, std::uint32_t schedule_offset) const {
  if (auto valid = validate_count(count); !valid) {
    return tl::unexpected(valid.error());
  }
  const auto source_tile = physical(sender_logical);
  if (!source_tile) {
    return tl::unexpected(source_tile.error());
  }
  const std::uint32_t source_physical = *source_tile;

  if (receiver_logical.empty()) {
    return tl::unexpected(ExchangeError{ExchangeError::ReceiverSet{}});
  }
  std::vector<std::uint32_t> receiver_physical;
  receiver_physical.reserve(receiver_logical.size());
  {
    // The sender is preloaded, so a receiver that equals the sender counts as a duplicate.
    // Duplicates and unknown tiles are both reported as ReceiverSet.
    std::unordered_set<std::uint16_t> used{sender_logical};
    for (const std::uint16_t receiver : receiver_logical) {
      if (!used.insert(receiver).second) {
        return tl::unexpected(ExchangeError{ExchangeError::ReceiverSet{}});
      }
      const auto tile = physical(receiver);
      if (!tile) {
        return tl::unexpected(ExchangeError{ExchangeError::ReceiverSet{}});
      }
      receiver_physical.push_back(*tile);
    }
  }

  std::vector<std::int32_t> mux_times;
  mux_times.reserve(receiver_physical.size());
  for (const std::uint32_t tile : receiver_physical) {
    mux_times.push_back(time_to_mux(source_physical, tile));
  }
  const std::int32_t minimum_mux = *std::min_element(mux_times.begin(), mux_times.end());
  // Starting at minus the smallest offset makes every receive cycle zero or more. For example,
  // offsets -24 and 5 give a start of 24 and receive cycles 0 and 29.
  const auto natural_start = static_cast<std::uint32_t>(std::max(-minimum_mux, 0));
  const auto start = kez::base::checked_add<std::uint32_t>(natural_start, schedule_offset);
  // schedule_offset delays the whole multicast, but the start must still fit the 12-bit XPIC
  // field.
  if (!start || *start > static_cast<std::uint32_t>(kMaxMulticastCycle)) {
    return schedule("multicast start cycle");
  }
  const auto start_cycle = static_cast<std::int32_t>(*start);
  const std::int32_t sender_delay = start_cycle - 1;

  const std::uint32_t send_direction =
      receiver_physical.size() == 1 ? direction(source_physical, receiver_physical[0]) : 3;

  MulticastPlan plan;
  // The long-send tail always goes in direction 3.
  auto sender_words = sender_row(sender_delay, send_direction, 3, count);
  if (!sender_words) {
    return tl::unexpected(sender_words.error());
  }
  plan.sender = *sender_words;

  plan.receivers.reserve(receiver_physical.size());
  for (std::size_t i = 0; i < receiver_physical.size(); ++i) {
    const std::uint32_t tile = receiver_physical[i];
    const std::int32_t receive_cycle = start_cycle + mux_times[i];
    // A large schedule_offset can push a receive past 0xFFF even when the start fits.
    if (receive_cycle < 0 || receive_cycle > kMaxMulticastCycle) {
      return schedule("multicast receive cycle");
    }
    const std::uint32_t receiver_phase = (tile >> 6) * 2;
    ExchangeRow r{};
    r[0] = kSyncExchange;
    // The c field names the sender directly, so multicast rows need no patch index.
    r[1] = delay_xpic(static_cast<std::uint32_t>(receive_cycle), 0, source_physical);
    // Every receive returns its multiplexer to no sender once its last word
    // is in, a single word too: a multiplexer left on the sender would take
    // the sender's later sends of the epoch into this tile's memory.
    if (count <= 51) {
      r[2] = delay_xpic(count - 1, 0, kReceiveMux);
      // Multicast receivers get the receive bits here. Point receivers leave them clear, and
      // patch_receiver_address sets them later.
      r[3] = delay_pic(51 - count + receiver_phase, 0, 0) | kPicReceiveBits;
      r[4] = delay(count + 4);
      r[5] = kReturnM10;
    } else if (count == 52) {
      r[2] = delay_pic(receiver_phase + 50, 0, 0) | kPicReceiveBits;
      r[3] = delay_xpic(0, 0, kReceiveMux);
      r[4] = delay(56);
      r[5] = kReturnM10;
    } else {
      r[2] = delay_pic(receiver_phase + 51, 0, 0) | kPicReceiveBits;
      r[3] = delay_xpic(count - 53, 0, kReceiveMux);
      r[4] = delay(56);
      r[5] = kReturnM10;
    }
    plan.receivers.push_back(r);
  }

  if (log.enabled(kez::log::Level::Debug)) {
    log.debug("assembled multicast exchange",
              {{"sender_logical", sender_logical},
               {"receiver_logical", kez::log::list(receiver_logical)},
               {"count", count},
               {"schedule_offset", schedule_offset}});
  }
  return plan;
}

}  // namespace kez::exchange
