/*
 * Edits exchange rows and joins them into one timed plan program. A row must start with
 * kSyncExchange, and its words run to the first kReturnM10. offset_plan inserts a lead delay after
 * the sync. The patch functions rewrite the first send or PIC delay of a row in place.
 * finalize_point_receiver consumes the patch index stored in word 0 of a receiver row.
 * PlanProgramBuilder appends row bodies one at a time and shifts each row's first timed event to
 * account for the cycles already used. finish then pads to a horizon with one delay and a return,
 * measuring time with instruction_advance.
 */
#include "kez/exchange/plan_program.hpp"

#include <algorithm>
#include <iterator>

#include "kez/base/checked.hpp"
#include "kez/exchange/timing.hpp"

namespace kez::exchange {
namespace {

// Largest delay immediate: a single delay word waits at most 0x80000 cycles.
constexpr std::uint32_t kMaxDelayImmediate = 0x7FFFF;
// Bits 14 and 16 of a PIC delay's c field mark an addressed receive.
constexpr std::uint32_t kPicReceiveBits = 0x14000;
// Low 13 bits of an XPIC delay: the sending tile.
constexpr std::uint32_t kSourceTileMask = 0x1FFF;

tl::unexpected<ExchangeError> schedule(std::string_view text) {
  return tl::unexpected(ExchangeError{ExchangeError::Schedule{text}});
}

tl::unexpected<ExchangeError> address_error(std::uint32_t byte_address) {
  return tl::unexpected(ExchangeError{ExchangeError::Address{byte_address}});
}

}  // namespace

tl::expected<void, ExchangeError> offset_plan(ExchangeRow& row, std::uint32_t cycles) {
  // A zero offset leaves the row untouched, even if it is malformed.
  if (cycles == 0) {
    return {};
  }
  if (row[0] != kSyncExchange) {
    return schedule("plan offset entry");
  }
  const auto end_it = std::find(row.begin(), row.end(), kReturnM10);
  if (end_it == row.end()) {
    return schedule("plan offset return");
  }
  const auto end = static_cast<std::size_t>(std::distance(row.begin(), end_it));
  // The row needs one free word after the return, and a single delay word can add at most 0x80000
  // cycles.
  if (end + 1 >= kRowWords || cycles > kMaxDelayImmediate + 1) {
    return schedule("plan offset range");
  }
  // Words 1 through the return are moved up one place, from the top down so nothing is
  // overwritten. For example, [sync, send, ret] with cycles 10 becomes [sync, delay(9), send,
  // ret].
  for (std::size_t i = end + 1; i >= 2; --i) {
    row[i] = row[i - 1];
  }
  row[1] = delay(cycles - 1);
  return {};
}

tl::expected<void, ExchangeError> patch_sender_address(ExchangeRow& row,
                                                       std::uint32_t byte_address) {
  const std::uint32_t word_address = byte_address >> 2;
  if (byte_address % 4 != 0 || word_address > 0x3FFFF) {
    return address_error(byte_address);
  }
  const auto send = std::find_if(row.begin(), row.end(),
                                 [](std::uint32_t w) { return (w & kTop5Mask) == kSendOpcode; });
  if (send == row.end()) {
    return address_error(byte_address);
  }
  *send = (*send & 0xFFE00007U) | (word_address << 3);
  return {};
}

tl::expected<void, ExchangeError> patch_receiver_address(ExchangeRow& row,
                                                         std::uint32_t byte_address) {
  if (byte_address < kReceiveWindowBase || byte_address % 4 != 0) {
    return address_error(byte_address);
  }
  const std::uint32_t window_word = (byte_address - kReceiveWindowBase) >> 2;
  if (window_word >= kReceiveWindowWords) {
    return address_error(byte_address);
  }
  const auto pic = std::find_if(row.begin(), row.end(),
                                [](std::uint32_t w) { return (w & kTop6Mask) == kDelayPicOpcode; });
  if (pic == row.end()) {
    return address_error(byte_address);
  }
  *pic = (*pic & ~kSourceTileMask) | window_word | kPicReceiveBits;
  return {};
}

tl::expected<ExchangeRow, ExchangeError> finalize_point_receiver(const ExchangeRow& row,
                                                                 std::uint16_t source_physical) {
  // Word 0 holds a patch index counted after word 0 is dropped. Point receivers store 1, which
  // selects their first XPIC delay.
  const std::uint32_t patch_index = row[0];
  if (patch_index >= 8 || source_physical > kSourceTileMask) {
    return schedule("point receiver patch index");
  }
  ExchangeRow result{};
  // The row is shifted down one word, so the sync becomes word 0.
  std::copy(row.begin() + 1, row.end(), result.begin());
  result[8] = 0;
  // The low 13 bits of the chosen word are replaced by the sender's physical tile number.
  result[patch_index] = (result[patch_index] & ~kSourceTileMask) | source_physical;
  return result;
}

// The cycles of a sequence are the sum of the advances of its words, and untimed words add 0. A
// sum past 32 bits is an error.
tl::expected<std::uint32_t, ExchangeError> plan_event_cycles(std::span<const std::uint32_t> row) {
  std::uint32_t total = 0;
  for (const std::uint32_t word : row) {
    const auto sum = kez::base::checked_add<std::uint32_t>(total, instruction_advance(word));
    if (!sum) {
      return schedule("plan event horizon overflow");
    }
    total = *sum;
  }
  return total;
}

tl::expected<void, ExchangeError> PlanProgramBuilder::append_scheduled_row(const ExchangeRow& row) {
  if (row[0] != kSyncExchange) {
    return schedule("exchange row entry");
  }
  const auto end = std::find(row.begin(), row.end(), kReturnM10);
  if (end == row.end()) {
    return schedule("exchange row return");
  }
  // The row's sync and return are dropped, and only the words between them join the program.
  std::vector<std::uint32_t> body(row.begin() + 1, end);
  if (event_cycles != 0) {
    // The row is timed from the epoch's sync; its first event must wait only
    // for what remains after the events already in the program.
    const auto first_timed = std::find_if(
        body.begin(), body.end(), [](std::uint32_t w) { return instruction_advance(w) != 0; });
    if (first_timed == body.end()) {
      return schedule("exchange row has no timed event");
    }
    const std::uint32_t first_advance = instruction_advance(*first_timed);
    // For example, with 120 cycles already used, a first event with advance 200 is reset to 80, so
    // it still lands 200 cycles after the sync. An advance of 120 or less would land on or before
    // events already placed and is refused.
    if (first_advance <= event_cycles) {
      return schedule("overlapping tile exchange roles");
    }
    if (auto set = set_instruction_advance(*first_timed, first_advance - event_cycles); !set) {
      return set;
    }
  }
  words.insert(words.end(), body.begin(), body.end());
  // The whole program is recounted after each append.
  const auto cycles = plan_event_cycles(words);
  if (!cycles) {
    return tl::unexpected(cycles.error());
  }
  event_cycles = *cycles;
  return {};
}

tl::expected<std::vector<std::uint32_t>, ExchangeError> PlanProgramBuilder::finish(
    std::uint32_t horizon) {
  if (horizon < event_cycles) {
    return schedule("plan horizon precedes tile events");
  }
  // For example, a horizon of 300 after 250 event cycles gives delay(49), which lasts 50 cycles.
  // No padding is added when they are equal.
  const std::uint32_t padding = horizon - event_cycles;
  if (padding > 0) {
    // One delay word holds at most 0x80000 cycles; a longer pad would be
    // truncated by the encoder and the program would end early.
    if (padding - 1 > kMaxDelayImmediate) {
      return schedule("plan horizon padding overflow");
    }
    words.push_back(delay(padding - 1));
  }
  words.push_back(kReturnM10);
  // The words are moved out, leaving the builder's words in a moved-from state.
  return std::move(words);
}

}  // namespace kez::exchange
