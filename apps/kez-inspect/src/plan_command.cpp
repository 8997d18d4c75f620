/*
 * Registers `plan` with two subcommands that ask the k910 topology for the exchange rows of one
 * transfer and print them: point-to-point from one sender to one receiver, multicast from one
 * sender to a list of receivers with an optional start offset. Option ranges are checked while
 * parsing; a plan the planner rejects is reported with exit code 1 and no rows. Output is either
 * one JSON object or each row as indexed hex words.
 */
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "commands.hpp"
#include "kez/base/hex.hpp"
#include "kez/exchange/topology.hpp"
#include "options.hpp"

namespace kez::inspect {
namespace {

using kez::exchange::ExchangeError;
using kez::exchange::ExchangeRow;
using kez::exchange::Topology;

// Targets of the point-to-point options; every numeric one is required, so the zero defaults are
// never used.
struct PointToPointArgs {
  std::uint16_t sender = 0;
  std::uint16_t receiver = 0;
  std::uint32_t words = 0;
  bool json = false;
};

// offset stays 0 when --offset is not given; the other numeric options are required.
struct MulticastArgs {
  std::uint16_t sender = 0;
  std::vector<std::uint16_t> receivers;
  std::uint32_t words = 0;
  std::uint32_t offset = 0;
  bool json = false;
};

// One text line per word, its index then the word as 0x and eight hex digits, e.g. 31 prints as
// 0x0000001f.
std::string row_text(const ExchangeRow& row) {
  std::string text;
  for (std::size_t i = 0; i < row.size(); ++i) {
    text += fmt::format("  [{}] {:#010x}\n", i, row[i]);
  }
  return text;
}

// The message is the planner's own error text.
void fail(const ExchangeError& error, Output& output) {
  output.err << error.message() << '\n';
  output.exit_code = 1;
}

void run_point_to_point(const PointToPointArgs& args, Output& output) {
  const auto sender = args.sender;
  const auto receiver = args.receiver;
  // The planner checks what the option ranges cannot; any plan error ends the command before
  // printing.
  const auto plan = Topology::k910().point_to_point(sender, receiver, args.words);
  if (!plan) {
    fail(plan.error(), output);
    return;
  }
  if (args.json) {
    output.out << nlohmann::json{{"sender", plan->sender}, {"receiver", plan->receiver}}.dump()
               << '\n';
    return;
  }
  output.out << fmt::format("sender (logical {}):\n", sender) << row_text(plan->sender)
             << fmt::format("receiver (logical {}, raw: word 0 is the sender patch index):\n",
                            receiver)
             << row_text(plan->receiver);
}

// The plan's receiver rows are printed with the logical tile at the same position in
// args.receivers, so receiver i pairs with the i-th tile given.
void run_multicast(const MulticastArgs& args, Output& output) {
  const auto sender = args.sender;
  const auto& receivers = args.receivers;
  const auto plan = Topology::k910().multicast(sender, receivers, args.words, args.offset);
  if (!plan) {
    fail(plan.error(), output);
    return;
  }
  if (args.json) {
    output.out << nlohmann::json{{"sender", plan->sender}, {"receivers", plan->receivers}}.dump()
               << '\n';
    return;
  }
  output.out << fmt::format("sender (logical {}):\n", sender) << row_text(plan->sender);
  for (std::size_t i = 0; i < plan->receivers.size(); ++i) {
    output.out << fmt::format("receiver {} (logical {}):\n", i, receivers[i])
               << row_text(plan->receivers[i]);
  }
}

void add_point_to_point(CLI::App& plan, Output& output) {
  auto* command = plan.add_subcommand("point-to-point", "Rows of a one-to-one transfer");
  auto args = std::make_shared<PointToPointArgs>();
  add_number_option<std::uint16_t>(*command, "--sender", args->sender, 0, kLastTile,
                                   "Sending logical tile")
      ->required();
  add_number_option<std::uint16_t>(*command, "--receiver", args->receiver, 0, kLastTile,
                                   "Receiving logical tile")
      ->required();
  // Zero words is a usage error; the upper bound is the exchange's kMaxTransferWords.
  add_number_option<std::uint32_t>(*command, "--words", args->words, 1, exchange::kMaxTransferWords,
                                   "Words to send")
      ->required();
  command->add_flag("--json", args->json, "Print JSON");
  command->callback([args, &output] { run_point_to_point(*args, output); });
}

void add_multicast(CLI::App& plan, Output& output) {
  auto* command = plan.add_subcommand("multicast", "Rows of a one-to-many transfer");
  auto args = std::make_shared<MulticastArgs>();
  add_number_option<std::uint16_t>(*command, "--sender", args->sender, 0, kLastTile,
                                   "Sending logical tile")
      ->required();
  // Each comma-separated receiver is range-checked like --sender.
  add_number_list_option<std::uint16_t>(*command, "--receivers", args->receivers, 0, kLastTile,
                                        "Receiving logical tiles, comma-separated")
      ->required();
  add_number_option<std::uint32_t>(*command, "--words", args->words, 1, exchange::kMaxTransferWords,
                                   "Words to send")
      ->required();
  // Whether an offset is encodable depends on the plan; the planner says so.
  add_number_option<std::uint32_t>(*command, "--offset", args->offset, 0,
                                   std::numeric_limits<std::uint32_t>::max(),
                                   "Cycles after the earliest start to begin, 0 if not given");
  command->add_flag("--json", args->json, "Print JSON");
  command->callback([args, &output] { run_multicast(*args, output); });
}

}  // namespace

// `plan` alone is a usage error: exactly one of its two subcommands must follow.
void register_plan_command(CLI::App& app, Output& output) {
  auto* plan = app.add_subcommand("plan", "Plan the exchange rows of one transfer on k910");
  plan->require_subcommand(1);
  add_point_to_point(*plan, output);
  add_multicast(*plan, output);
}

}  // namespace kez::inspect
