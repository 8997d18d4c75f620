// The host path on hand-written programs: tile 0, its own xreq tile, requests
// itself and reads 8 bytes of host page 0 into its receive window (or writes
// to the page); each mistake a host-path program can make stops the tile the
// way hardware shows it.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "../src/engine.hpp"
#include "kez/isa/isa.hpp"
#include "program_rig.hpp"

namespace kez::sim {
namespace {

using isa::Exception;
using isa::Op;
using rig::kEntry;
using rig::Rig;
using rig::send;
using rig::sync;
using rig::trap;
using rig::word;

// The two-word bitmap sits at 0x60000 and the sends' words follow from 0x60008, in the order
// HostRig stores them.
constexpr std::uint32_t kPackets = 0x60000;  // the bitmap, then each send's words

std::uint32_t setzi(std::uint32_t reg, std::uint32_t value) {
  return word({Op::Setzi, {reg, value}});
}
std::uint32_t put(std::uint32_t special, std::uint32_t reg) {
  return word({Op::Put, {special, reg}});
}
std::uint32_t sans(std::uint32_t selector) { return word({Op::Sans, {selector}}); }

// A read of 8 bytes at host offset 64 into block 12 (0x50180), from tile 0.
constexpr std::uint32_t kRead0 = 0xCC00020C;
// (64 >> 2) << 4 | 2 = 16 << 4 | 2 = 0x102.
constexpr std::uint32_t kRead1 = (64 >> 2) << 4 | 2;
// A write of 8 bytes at host offset 128, and the zero-byte read that closes it.
constexpr std::uint32_t kWrite0 = 0x80000000;
// (128 >> 2) << 4 | 2 = 32 << 4 | 2 = 0x202.
constexpr std::uint32_t kWrite1 = (128 >> 2) << 4 | 2;
constexpr std::uint32_t kClose0 = 0xCC00020B;
constexpr std::uint32_t kClose1 = 0;

// What tile 0 does in its host phase: connect, arrive with sync 15, send the
// bitmap and then each send's words, wait for its completions, leave.
struct HostPhase {
  // Written to special register 0xA0 to connect. The program later writes 0x640 there to leave.
  std::uint32_t multiplexer = 0x600;
  std::vector<std::uint32_t> bitmap{1, 0};
  std::vector<std::vector<std::uint32_t>> sends{{kRead0, kRead1}};
  // Written to special register 0xA6 before the sends; the default 2 matches what the single
  // default read is expected to deliver.
  std::uint32_t completions = 2;
  bool disconnect_before_sync0 = false;
};

// Setup, the sends, the optional early disconnect and the closing syncs come in a fixed order. The
// error cases rely on that order: for example, the early disconnect lands before sync(0).
std::vector<std::uint32_t> program(const HostPhase& phase) {
  std::vector<std::uint32_t> words{setzi(8, phase.multiplexer), put(0xA0, 8), sync(15),
                                   setzi(8, phase.completions), put(0xA6, 8), send(2, 3, kPackets)};
  // The first send is fixed at 2 words, so the bitmap must hold exactly two words for `at` to line
  // up with the stored packets.
  std::uint32_t at = kPackets + 8;
  for (const auto& sent : phase.sends) {
    words.push_back(send(static_cast<std::uint32_t>(sent.size()), 3, at));
    // Each word is 4 bytes, so `at` moves to the start of the next send, matching the layout
    // HostRig stores.
    at += 4 * static_cast<std::uint32_t>(sent.size());
  }
  if (phase.disconnect_before_sync0) {
    words.insert(words.end(), {setzi(8, 0x640), put(0xA0, 8)});
  }
  // sync(0) waits for the completions and sync(7) follows. Writing 0x640 to 0xA0 then disconnects
  // before the trap.
  words.insert(words.end(), {sync(0), sync(7), setzi(8, 0x640), put(0xA0, 8), trap()});
  return words;
}

struct HostRig {
  Rig rig;
  std::vector<std::uint8_t> page = std::vector<std::uint8_t>(4096, 0);

  explicit HostRig(const HostPhase& phase) {
    // Each page word holds 0xA0000000 plus its own offset, so a read at offset 64 returns
    // 0xA0000040 and then 0xA0000044.
    for (std::uint32_t i = 0; i < 4096; i += 4) {
      const std::uint32_t value = 0xA0000000 + i;
      std::memcpy(page.data() + i, &value, 4);
    }
    // Only host page 0 is attached, 4096 bytes long, so any offset from 4096 onward is outside
    // every attached page.
    rig.host.emplace(0, HostAttachment{page.data(), 4096});
    // The bitmap comes first, then each send's words, in the same order that program() addresses
    // them.
    std::vector<std::uint32_t> packets = phase.bitmap;
    for (const auto& sent : phase.sends) {
      packets.insert(packets.end(), sent.begin(), sent.end());
    }
    for (std::size_t i = 0; i < packets.size(); ++i) {
      EXPECT_TRUE(
          rig.tiles[0].memory.store(kPackets + 4 * static_cast<std::uint32_t>(i), packets[i]));
    }
    rig.load(0, program(phase));
    // An idle tile of the phase: arrives at the first barrier without waiting.
    rig.load(1, {sans(1), sync(1), trap()});
  }
  // memcpy reads a word at any byte offset without depending on alignment.
  std::uint32_t page_word(std::uint32_t offset) const {
    std::uint32_t value = 0;
    std::memcpy(&value, page.data() + offset, 4);
    return value;
  }
};

TEST(HostPath, AReadDeliversIntoTheReceiveWindow) {
  HostRig host(HostPhase{});
  host.rig.engine.start(kEntry);
  for (const std::uint16_t tile : {0, 1}) {
    ASSERT_EQ(host.rig.state(tile), ContextState::Exception) << tile;
    EXPECT_EQ(host.rig.exception(tile), Exception::None) << tile;
  }
  EXPECT_EQ(host.rig.tiles[0].memory.load(0x50180), 0xA0000040U);
  EXPECT_EQ(host.rig.tiles[0].memory.load(0x50184), 0xA0000044U);
  // Only 8 bytes are read, so the third word of block 12 keeps its zero.
  EXPECT_EQ(host.rig.tiles[0].memory.load(0x50188), 0U);
}

TEST(HostPath, AWriteStoresInTheHostPage) {
  HostPhase phase;
  // The write header comes first, then its two data words, then the zero-byte read that closes it.
  phase.sends = {{kWrite0, kWrite1}, {0xBEEF0001, 0xBEEF0002}, {kClose0, kClose1}};
  phase.completions = 1;
  HostRig host(phase);
  host.rig.engine.start(kEntry);
  ASSERT_EQ(host.rig.state(0), ContextState::Exception);
  EXPECT_EQ(host.rig.exception(0), Exception::None);
  EXPECT_EQ(host.page_word(128), 0xBEEF0001U);
  EXPECT_EQ(host.page_word(132), 0xBEEF0002U);
  // Only 8 bytes are written, so offset 136 keeps its initial value 0xA0000000 + 136.
  EXPECT_EQ(host.page_word(136), 0xA0000088U);
}

TEST(HostPath, MistakesStopTheTile) {
  struct Case {
    const char* name;
    std::function<void(HostPhase&)> mistake;
    Exception exception;
  };
  const Case cases[] = {
      {"header naming another tile", [](HostPhase& p) { p.sends[0][0] |= 1U << 15; },
       Exception::ExchangeError},
      {"header with tile bit 0 in word 1 wrong", [](HostPhase& p) { p.sends[0][1] |= 1U << 31; },
       Exception::ExchangeError},
      {"undefined opcode", [](HostPhase& p) { p.sends[0][0] = 0x9000020C; },
       Exception::ExchangeError},
      {"read of a host page not attached",
       [](HostPhase& p) { p.sends[0][1] = ((4096 + 64) >> 2) << 4 | 2; }, Exception::ExchangeError},
      {"read whose receive block leaves the window",
       [](HostPhase& p) {
         p.sends = {{0xEC0003FF, (64 >> 6) << 4 | 1}};  // 64 bytes into block 511
         p.completions = 16;
       },
       Exception::ExchangeError},
      {"write whose data never comes (the close is taken for it)",
       [](HostPhase& p) {
         p.sends = {{kWrite0, kWrite1}, {kClose0, kClose1}};  // the close is taken as data
         p.completions = 1;
       },
       Exception::ExchangeError},
      {"target without a request",
       [](HostPhase& p) {
         // With no bit set, tile 0 still sends a request while no target was announced.
         p.bitmap = {0, 0};
       },
       Exception::ExchangeError},
      {"requested target that stays silent",
       [](HostPhase& p) {
         // Bit 1 announces tile 1 as well, but tile 1 sends nothing.
         p.bitmap = {0b11, 0};
       },
       Exception::ExchangeError},
      {"data arriving with the multiplexer disconnected",
       [](HostPhase& p) { p.disconnect_before_sync0 = true; }, Exception::ExchangeError},
      {"sync 0 waiting for more completions than will come",
       [](HostPhase& p) { p.completions = 3; }, Exception::ExchangeError},
      {"completions left unclaimed at the barrier", [](HostPhase& p) { p.completions = 1; },
       Exception::ExchangeError},
      {"a packet after the request's last",
       [](HostPhase& p) {
         // A second request follows the first in one send, after a packet the test takes as the
         // first request's last.
         p.sends = {{kRead0, kRead1, kRead0, kRead1}};
         p.completions = 4;
       },
       Exception::ExchangeError},
      {"a request left without its last packet", [](HostPhase& p) { p.sends[0][0] &= 0xF3FFFFFF; },
       Exception::ExchangeError},
      {"multiplexer naming another column's xreq tile", [](HostPhase& p) { p.multiplexer = 0x601; },
       Exception::InvalidExchangeConfiguration},
      {"multiplexer value of no meaning", [](HostPhase& p) { p.multiplexer = 0x700; },
       Exception::InvalidExchangeConfiguration},
  };
  // Each case edits a fresh default HostPhase, so the mistakes never stack.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostPhase phase;
    c.mistake(phase);
    HostRig host(phase);
    host.rig.engine.start(kEntry);
    ASSERT_EQ(host.rig.state(0), ContextState::Exception);
    EXPECT_EQ(host.rig.exception(0), c.exception);
  }
}

}  // namespace
}  // namespace kez::sim
