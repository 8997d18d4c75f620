/*
 * Checks the assemblers that build host exchange programs and the wrappers placed around host
 * operations. Each assembler plans the transfer chunks, lays their headers out in packet_words and
 * emits instruction words, whose send operands take the packet address, ending in kReturnM10.
 * Writes also append a zero-byte read of a command address as a close packet. The wrappers put an
 * operation between words that load the tile's multiplexer value and later 0x640, replacing its
 * closing return. Errors are HostPacket or text-compared Schedule errors, and several checks pin
 * which condition is tested first.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "kez/exchange/host_programs.hpp"

namespace kez::exchange {
namespace {

using Words = std::vector<std::uint32_t>;
const ExchangeError kHostPacket = ExchangeError::HostPacket{};
// Schedule errors compare by text, so one built from a literal matches the assembler's error.
ExchangeError schedule(std::string_view text) { return ExchangeError::Schedule{text}; }

TEST(HostProgramTest, WriteProgram) {
  // An 8-byte write from tile 0x52000 gives one Short write header (8 / 4 = 2 units in word 1)
  // followed by the close packet, which equals zero_byte_read_packet(5, 0x50160).
  const auto program = assemble_tile_to_host_target_program(5, 0x52000, 0, 8, 0x51000, 0x50160);
  ASSERT_TRUE(program) << program.error().message();
  EXPECT_EQ(program->packet_words, (Words{0x80028000, 0x80000002, 0xCC02820B, 0x80000000}));
  // The first two words equal setzi_m(8, 1) and put_special_from_m8(0xA6) from the instruction
  // encoders, and the last is kReturnM10.
  EXPECT_EQ(program->instructions, (Words{0x19800001, 0x438080A6, 0x782A2003, 0x782A4003,
                                          0x40A00001, 0x782A2013, 0x41800000, 0x43A00000}));
}

TEST(HostProgramTest, WriteProgramWithSeveralChunks) {
  // Two 256-byte chunks: headers at 0x51000 and 0x51008, close at 0x51010.
  const auto program = assemble_tile_to_host_target_program(5, 0x52000, 0, 512, 0x51000, 0x50160);
  ASSERT_TRUE(program);
  // 512 bytes exceed the 256-byte write chunk, so two Long write headers, for host offsets 0 and
  // 256 (word 1 ends 0x04 and 0x44), come before the close packet.
  EXPECT_EQ(program->packet_words,
            (Words{0xA0028000, 0x80000004, 0xA0028000, 0x80000044, 0xCC02820B, 0x80000000}));
  EXPECT_EQ(program->instructions,
            (Words{0x19800001, 0x438080A6, 0x782A2003, 0x7FEA4003, 0x782A2013, 0x7FEA4203,
                   0x40A00001, 0x782A2023, 0x41800000, 0x43A00000}));
}

TEST(HostProgramTest, ReadProgram) {
  const auto program = assemble_host_to_tile_target_program(5, 0x50000, 0xFC0, 200, 0x51000);
  ASSERT_TRUE(program) << program.error().message();
  // The headers match the 200-byte plan in the packet tests, chunk for chunk, and a read program
  // carries no close packet.
  EXPECT_EQ(program->instructions, (Words{0x19800032, 0x438080A6, 0x782A2003, 0x70200003,
                                          0x70200003, 0x41800000, 0x43A00000}));
  // Bits 27-26 cleared in every header but the last.
  EXPECT_EQ(program->packet_words,
            (Words{0xE0028200, 0x800003F1, 0xE0028202, 0x80000402, 0xCC028206, 0x80004202}));
}

TEST(HostProgramTest, XreqProgram) {
  // The xreq packet is a two-word bitmap with one bit set for the tile: tile 5 sets bit 0 of word
  // 0, tile 1410 bit 21 of word 1.
  const auto low = assemble_host_xreq_program(5, 0x51000);
  ASSERT_TRUE(low);
  EXPECT_EQ(low->instructions, (Words{0x782A2003, 0x43A00000}));
  EXPECT_EQ(low->packet_words, (Words{1, 0}));
  const auto high = assemble_host_xreq_program(1410, 0x51000);
  ASSERT_TRUE(high);
  EXPECT_EQ(high->packet_words, (Words{0, 0x200000}));
  // Index 23 (group 11, lane bit 1) is the last bit of the first word.
  const auto edge = assemble_host_xreq_program((11 << 6) | 2, 0x51000);
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->packet_words, (Words{0x800000, 0}));
  // Tiles from 0x700 up have no bitmap bit.
  EXPECT_TRUE(assemble_host_xreq_program(0x6FF, 0x51000));
  EXPECT_EQ(assemble_host_xreq_program(0x700, 0x51000).error(), kHostPacket);
  EXPECT_EQ(assemble_host_xreq_program(4096, 0x51000).error(), kHostPacket);
}

TEST(HostProgramTest, AssemblerErrorsInOrder) {
  // Packet address checked once the chunks are planned.
  EXPECT_EQ(assemble_host_to_tile_target_program(5, 0x50000, 0, 8, 4).error(), kHostPacket);
  EXPECT_EQ(assemble_tile_to_host_target_program(5, 0x52000, 0, 8, 4, 0x50160).error(),
            kHostPacket);
  EXPECT_EQ(assemble_host_xreq_program(5, 4).error(), kHostPacket);
  // A chunk error comes before an unreachable packet address...
  EXPECT_EQ(assemble_host_to_tile_target_program(5, 0x50010, 0, 8, 0x100000).error(), kHostPacket);
  // ... and an unreachable packet address is a send operand error.
  EXPECT_EQ(assemble_host_to_tile_target_program(5, 0x50000, 0, 8, 0x100000).error(),
            schedule("send instruction operand"));
  // Send address operands hold address / 4 in 18 bits, so 0x100000 is one step past the 0xFFFFC
  // limit; the write assembler hits the same limit through its tile address.
  EXPECT_EQ(assemble_host_xreq_program(5, 0x100000).error(), schedule("send instruction operand"));
  EXPECT_EQ(assemble_tile_to_host_target_program(5, 0x100000, 0, 8, 0x51000, 0x50160).error(),
            schedule("send instruction operand"));
  // The close packet needs a command address in the read window.
  EXPECT_EQ(assemble_tile_to_host_target_program(5, 0x52000, 0, 8, 0x51000, 0x54000).error(),
            kHostPacket);
  // The close address would pass the end of the address space.
  EXPECT_EQ(assemble_tile_to_host_target_program(5, 0x52000, 0, 8, 0xFFFFFFF8, 0x50160).error(),
            kHostPacket);
}

TEST(HostProgramTest, WriteInstructionsNeedChunks) {
  // With no chunks there is nothing to send, and a packet address of 0x51004 is rejected where
  // 0x51000 is accepted.
  EXPECT_EQ(tile_to_host_target_instructions({}, 0x51000, 0x51008).error(), kHostPacket);
  const auto chunks = plan_tile_to_host(5, 0x52000, 0, 8);
  ASSERT_TRUE(chunks);
  EXPECT_EQ(tile_to_host_target_instructions(*chunks, 0x51004, 0x51008).error(), kHostPacket);
  // The close address also goes into a send operand, so 0x100000 fails there.
  EXPECT_EQ(tile_to_host_target_instructions(*chunks, 0x51000, 0x100000).error(),
            schedule("send instruction operand"));
}

TEST(HostWrapperTest, TargetAndXreqWrappers) {
  const Words operation{0xA, 0xB, kReturnM10};
  // The wrapper drops the operation's closing kReturnM10 and emits setzi_m(8, 0x605) and
  // put_special_from_m8(0xA0), where 0x605 is host_mux_for_tile(5). Then come a lead word, the
  // body, 0x41800007, setzi_m(8, 0x640), the same put, and the return.
  EXPECT_EQ(wrap_host_target_operation(5, operation),
            (Words{0x19800605, 0x438080A0, 0x41800007, 0xA, 0xB, 0x41800007, 0x19800640, 0x438080A0,
                   0x43A00000}));
  // The xreq wrapper uses 0x600, the multiplexer value of tile 1410, and the lead word 0x4180000F
  // instead of 0x41800007.
  EXPECT_EQ(wrap_host_xreq_operation(1410, operation),
            (Words{0x19800600, 0x438080A0, 0x4180000F, 0xA, 0xB, 0x41800007, 0x19800640, 0x438080A0,
                   0x43A00000}));
  // wrap_host_operation takes the lead word as an argument; both outputs above have the same shape
  // with 0x41800007 and 0x4180000F.
  EXPECT_EQ(
      wrap_host_operation(5, Words{kReturnM10}, 0x41800001),
      (Words{0x19800605, 0x438080A0, 0x41800001, 0x41800007, 0x19800640, 0x438080A0, 0x43A00000}));
}

TEST(HostWrapperTest, TargetWrapperErrors) {
  const ExchangeError missing = schedule("host target operation return");
  // An operation must end in kReturnM10; an empty one fails the same way.
  EXPECT_EQ(wrap_host_target_operation(5, Words{0xA, 0xB}).error(), missing);
  EXPECT_EQ(wrap_host_target_operation(5, Words{}).error(), missing);
  // The operation is checked before the tile.
  EXPECT_EQ(wrap_host_xreq_operation(4096, Words{}).error(), missing);
  EXPECT_EQ(wrap_host_xreq_operation(4096, Words{kReturnM10}).error(), kHostPacket);
}

TEST(HostWrapperTest, CombinedOperation) {
  // The combined wrapper keeps the operation's first two words, then inserts 0x782A2003, the send
  // the xreq program uses for packet address 0x51000. It then wraps the rest like
  // wrap_host_operation with lead word 0x4180000F.
  const Words operation{0x19800002, 0x438080A6, 0xC, 0x41800000, kReturnM10};
  EXPECT_EQ(wrap_combined_host_operation(5, operation, 0x51000),
            (Words{0x19800605, 0x438080A0, 0x4180000F, 0x19800002, 0x438080A6, 0x782A2003, 0xC,
                   0x41800000, 0x41800007, 0x19800640, 0x438080A0, 0x43A00000}));
  // Exactly the two prefix words is enough.
  EXPECT_TRUE(wrap_combined_host_operation(5, Words{1, 2, kReturnM10}, 0x51000));
}

TEST(HostWrapperTest, CombinedOperationErrorsInOrder) {
  const ExchangeError prefix = schedule("local host operation prefix");
  // Checks run return, prefix, tile, send operand: with tile 4096 throughout, a missing return is
  // reported first, and one word before the return fails the prefix check.
  EXPECT_EQ(wrap_combined_host_operation(4096, Words{0xA}, 4).error(),
            schedule("local host operation return"));
  EXPECT_EQ(wrap_combined_host_operation(4096, Words{}, 4).error(),
            schedule("local host operation return"));
  EXPECT_EQ(wrap_combined_host_operation(4096, Words{0xA, kReturnM10}, 0x51000).error(), prefix);
  // A packet address of 4 is reported as a prefix error, ahead of the bad tile.
  EXPECT_EQ(wrap_combined_host_operation(4096, Words{0xA, 0xB, kReturnM10}, 4).error(), prefix);
  EXPECT_EQ(wrap_combined_host_operation(4096, Words{0xA, 0xB, kReturnM10}, 0x51000).error(),
            kHostPacket);
  // With a valid tile the out-of-range packet address reaches the send encoder.
  EXPECT_EQ(wrap_combined_host_operation(5, Words{0xA, 0xB, kReturnM10}, 0x100000).error(),
            schedule("send instruction operand"));
}

}  // namespace
}  // namespace kez::exchange
