// Each defect the generator can put into a graph, made by hand in a small
// graph: the expectation names the error the stack documents for it, and the
// stack's packaging answers with exactly that error.

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "card_fixture.hpp"
#include "kez/exchange/topology.hpp"
#include "kez/random_graphs/expectation.hpp"
#include "kez/random_graphs/host_data.hpp"
#include "kez/runtime/package_graph.hpp"
#include "small_graph.hpp"

namespace kez::random_graphs {
namespace {

using compiler::AllocationKind;
using compiler::TensorId;
using runtime::ExecutableGraph;

// The defects treat phase 0 of the small graph as its exchange and phase 1's first command as its
// addition, and edit them in place.
std::vector<compiler::Transfer>& transfers(ExecutableGraph& graph) {
  return graph.schedule.phases[0].exchange()->transfers;
}
compiler::KernelCommand& addition(ExecutableGraph& graph) {
  return graph.schedule.phases[1].compute()->commands[0];
}
// Looks up by tensor number and logical tile. A missing pair throws, so a wrong lookup fails the
// test instead of editing some other allocation.
compiler::Allocation& allocation(ExecutableGraph& graph, std::size_t tensor, std::uint16_t tile) {
  for (auto& a : graph.schedule.allocations) {
    if (a.tensor.value == tensor && a.tile == tile) {
      return a;
    }
  }
  throw std::logic_error("no such allocation in the small graph");
}

std::uint32_t physical(std::uint16_t logical) {
  return exchange::k910_logical_to_physical(logical);
}

// A host binding of one slice of `bytes` at `address` of logical tile 3.
package::Binding host_binding(std::string name, std::uint32_t address, std::uint32_t bytes) {
  // The shape counts 32-bit words; e.g. 8 bytes gives shape {2}.
  return {std::move(name), "u32", {bytes / 4}, {{0, bytes, physical(3), address}}};
}

// One suite parameter: `name` also becomes the test name, and `edit` changes a fresh small graph.
struct Defect {
  const char* name;
  std::function<void(ExecutableGraph&)> edit;
  // The whole message, or its start and end around a part the graph does
  // not fix.
  const char* message;
  // Null means `message` must match the whole error text.
  const char* suffix = nullptr;
};

const Defect kDefects[] = {
    {"self_transfer", [](auto& g) { transfers(g)[3].destination_tile = 5; },
     "invalid graph: invalid exchange transfer"},
    {"empty_transfer", [](auto& g) { transfers(g)[0].bytes = 0; },
     "invalid graph: invalid exchange transfer"},
    {"two_senders_one_region",
     [](auto& g) {
       // Fields run tensor, bytes, source, destination: a second sender, tile 7, writes the same 8
       // bytes of tensor 0 into tile 5.
       transfers(g).push_back({TensorId{0}, 8, 7, 5});
     },
     "invalid graph: multiple sends target one tensor region in an epoch"},
    {"part_of_a_word", [](auto& g) { transfers(g)[3].bytes = 6; },
     "invalid graph: tensor 1 exchange size is not whole words"},
    {"sender_without_the_tensor", [](auto& g) { transfers(g)[3].source_tile = 7; },
     "invalid graph: exchange staging dependencies contain a cycle"},
    {"forwarding_circle",
     [](auto& g) {
       transfers(g).push_back({TensorId{0}, 8, 5, 9});
       transfers(g).push_back({TensorId{0}, 8, 12, 5});
       // Removes the first two transfers only after appending, so the two new ones stay at the
       // end.
       transfers(g).erase(transfers(g).begin(), transfers(g).begin() + 2);
     },
     "invalid graph: exchange staging dependencies contain a cycle"},
    {"missing_staging", [](auto& g) { allocation(g, 0, 5).kind = AllocationKind::staging(1); },
     "SRAM allocation failed: missing staging allocation for tensor 0 on tile 5"},
    {"staging_outside_the_receive_window", [](auto& g) { allocation(g, 0, 12).address = 0x60400; },
     "exchange lowering failed: tile address 0x60400 is not encodable"},
    {"source_between_words", [](auto& g) { allocation(g, 1, 5).address = 0x60102; },
     "exchange lowering failed: tile address 0x60102 is not encodable"},
    {"longest_transfer_and_one_word",
     [](auto& g) {
       // 4149 words is one more than the 4148 the message allows.
       transfers(g)[3].bytes = 4 * 4149;
       // The source allocation grows with the transfer, so only the count is out of range.
       allocation(g, 1, 3).size = 4 * 4149;
     },
     "exchange lowering failed: exchange count 4149 is outside 1..=4148"},
    {"destination_beyond_the_tiles",
     [](auto& g) {
       transfers(g).push_back({TensorId{1}, 4, 5, 1500});
       // Gives tile 1500 a 4-byte staging buffer for phase 0 at 0x50000, live 0..1, so nothing but
       // the receiver's tile number is wrong.
       g.schedule.allocations.push_back(
           {AllocationKind::staging(0), TensorId{1}, 1500, 0x50000, 4, 0, 1});
     },
     "exchange lowering failed: invalid multicast receiver set"},
    {"addition_into_a_tensor_without_home", [](auto& g) { addition(g).output = TensorId{99}; },
     "SRAM allocation failed: missing home allocation for tensor 99 on tile 3"},
    {"received_input_outlives_its_addition", [](auto& g) { allocation(g, 1, 3).live_until = 2; },
     "SRAM allocation failed: missing home allocation for tensor 1 on tile 3"},
    {"addition_of_three_inputs", [](auto& g) { addition(g).inputs.push_back(TensorId{2}); },
     "kernel add_u32 on tile 3 has 3 inputs; the current ABI requires two"},
    {"one_tile_too_few", [](auto& g) { g.schedule.tile_count = 1471; },
     "the direct K910 runtime requires a schedule for every discovered tile"},
    {"tensor_over_the_runtime_data", [](auto& g) { allocation(g, 2, 3).address = 0x58040; },
     "static runtime 0x58000..0x", " overlaps tensor 2 on tile 3 at 0x58040..0x58044"},
    {"tensor_over_the_support_code", [](auto& g) { allocation(g, 2, 3).address = 0x4C020; },
     "static runtime 0x58000..0x", " overlaps tensor 2 on tile 3 at 0x4c020..0x4c024"},
    {"initial_buffers_disagree",
     [](auto& g) {
       g.initial_buffers.push_back({3, 0x60004, {0x33333333}});
     },
     "conflicting initializers on tile 3"},
    {"two_outputs_of_one_name", [](auto& g) { g.outputs[1].name = "relayed"; },
     "invalid package: empty or duplicate binding relayed"},
    {"output_named_like_the_completion_word",
     [](auto& g) { g.outputs[1].name = "runtime-completion"; },
     "invalid package: empty or duplicate binding runtime-completion"},
    {"output_past_the_end_of_memory",
     [](auto& g) { g.outputs[1].slices[0].tile_address = 0xE7FFE; },
     "invalid package: binding sum references invalid tile memory"},
    {"completion_tile_off_the_card", [](auto& g) { g.outputs[0].slices[0].tile = 1500; },
     "diagnostic completion tile is outside the schedule"},
    {"host_output_off_the_word_grid",
     [](auto& g) { g.host_outputs.push_back(host_binding("hout", 0x60002, 8)); },
     "host exchange address or length is not encodable"},
    {"host_input_off_the_32_byte_grid",
     [](auto& g) { g.host_inputs.push_back(host_binding("hin", 0x53004, 8)); },
     "host exchange address or length is not encodable"},
    {"host_input_below_the_receive_window",
     [](auto& g) { g.host_inputs.push_back(host_binding("hin", 0x4C100, 8)); },
     "host exchange address or length is not encodable"},
    {"staged_host_input_no_staging_buffer_fits",
     [](auto& g) {
       g.host_inputs.push_back(host_binding("hin", 0x60000, 8));
       // A home for tensor 9 on tile 3 from 0x50180 ending exactly at 0x54000 (0x3E80 bytes), live
       // from phase 0 with no end.
       g.schedule.allocations.push_back({AllocationKind::home(), TensorId{9}, 3, 0x50180,
                                         0x54000 - 0x50180, 0, compiler::kUnboundedLifetime});
     },
     "no exchange-window range is available for host runtime data"},
    // 48 packets off the 64-byte grid end at 0x50188, so the buffer cannot
    // start at 0x50180, where it would just fit below the home.
    {"staged_host_input_packet_words_push_the_buffer_into_a_home",
     [](auto& g) {
       // The slice starts 4 bytes into the file and carries 1536 bytes, so the shape covers (4 +
       // 1536) / 4 = 385 words.
       g.host_inputs.push_back(
           {"hin", "u32", {(4 + 48 * 32) / 4}, {{4, 48 * 32, physical(3), 0x60000}}});
       // This home starts at 0x50780 and again ends at 0x54000.
       g.schedule.allocations.push_back({AllocationKind::home(), TensorId{9}, 3, 0x50780,
                                         0x54000 - 0x50780, 0, compiler::kUnboundedLifetime});
     },
     "no exchange-window range is available for host runtime data"},
};

class DocumentedErrors : public test::WithCard<::testing::TestWithParam<Defect>> {};

// Each defect is checked twice: the graph-only expectation must predict its error, and packaging
// must refuse the graph with a matching message.
TEST_P(DocumentedErrors, AreTheOnesTheStackAnswers) {
  auto graph = test::small_graph();
  GetParam().edit(graph);
  const auto pattern = GetParam().suffix == nullptr
                           ? ErrorPattern::whole(GetParam().message)
                           : ErrorPattern::around(GetParam().message, GetParam().suffix);

  // The expectation needs no card; empty unknowns means it settled every question about this
  // graph.
  const auto expectation = expect(graph);
  EXPECT_TRUE(expectation.unknowns.empty());
  EXPECT_FALSE(expectation.may_run);
  ASSERT_FALSE(expectation.errors.empty());
  // Compared with the last predicted error only.
  EXPECT_EQ(expectation.errors.back(), pattern);

  // Packaging uses the kernels prepared once for the suite; nothing is run on the card here.
  const auto packaged = runtime::package_graph(graph, setup_.kernels);
  ASSERT_FALSE(packaged) << "packaged a graph with " << GetParam().name;
  EXPECT_TRUE(pattern.matches(packaged.error().message)) << packaged.error().message;
}

// Each defect's name becomes its test name.
INSTANTIATE_TEST_SUITE_P(Defects, DocumentedErrors, ::testing::ValuesIn(kDefects),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

class SmallGraph : public test::WithCard<> {};

TEST_F(SmallGraph, RunsOnTheCardWithThePredictedWords) {
  const auto graph = test::small_graph();
  const auto expectation = expect(graph);
  ASSERT_TRUE(expectation.may_run);
  EXPECT_TRUE(expectation.errors.empty());
  // With no edits the graph runs, returning the two relayed words and a sum of 45.
  EXPECT_EQ(expectation.outputs.at("relayed"),
            (std::vector<std::uint32_t>{0x11111111, 0x22222222}));
  EXPECT_EQ(expectation.outputs.at("sum"), std::vector<std::uint32_t>{45});

  // The card run's verdict must pass; its signature and detail explain a failure.
  const auto verdict = check_on_card(setup_, graph);
  EXPECT_TRUE(verdict.passed()) << verdict.signature << ": " << verdict.detail;
}

// The host replaces the multicast's payload on tile 3 before the first
// phase, so the relay delivers the host's words, and reads the payload back
// after the last.
TEST_F(SmallGraph, HostBindingsFeedAndReadTheSchedule) {
  auto graph = test::small_graph();
  // Input and output bind the same 8 bytes at 0x60000 on tile 3.
  graph.host_inputs.push_back(host_binding("hin", 0x60000, 8));
  graph.host_outputs.push_back(host_binding("hout", 0x60000, 8));
  const auto expectation = expect(graph);
  ASSERT_TRUE(expectation.unknowns.empty()) << expectation.unknowns.front();
  ASSERT_TRUE(expectation.may_run);
  // Both the relayed output and the host output must equal the words the host input feeds.
  const auto words = host_input_words(graph.host_inputs.front());
  EXPECT_EQ(expectation.outputs.at("relayed"), words);
  EXPECT_EQ(expectation.host_outputs.at("hout"), words);

  const auto verdict = check_on_card(setup_, graph);
  EXPECT_TRUE(verdict.passed()) << verdict.signature << ": " << verdict.detail;
}

}  // namespace
}  // namespace kez::random_graphs
