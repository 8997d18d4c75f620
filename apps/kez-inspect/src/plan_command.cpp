#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "commands.hpp"
#include "kez/base/hex.hpp"
#include "kez/exchange/topology.hpp"
#include "number.hpp"

namespace kez::inspect {
namespace {

using kez::exchange::ExchangeError;
using kez::exchange::ExchangeRow;
using kez::exchange::Topology;

struct PointToPointArgs {
  std::string sender;
  std::string receiver;
  std::string words;
  bool json = false;
};

struct MulticastArgs {
  std::string sender;
  std::vector<std::string> receivers;
  std::string words;
  std::string offset = "0";
  bool json = false;
};

// The options were validated by number_validator; parsing cannot fail here.
template <class T>
T number(const std::string& text) {
  return parse_number<T>(text).value_or(T{});
}

std::string row_text(const ExchangeRow& row) {
  std::string text;
  for (std::size_t i = 0; i < row.size(); ++i) {
    text += fmt::format("  [{}] {:#010x}\n", i, row[i]);
  }
  return text;
}

void fail(const ExchangeError& error, Output& output) {
  output.err << error.message() << '\n';
  output.exit_code = 1;
}

void run_point_to_point(const PointToPointArgs& args, Output& output) {
  const auto sender = number<std::uint16_t>(args.sender);
  const auto receiver = number<std::uint16_t>(args.receiver);
  const auto plan =
      Topology::k910().point_to_point(sender, receiver, number<std::uint32_t>(args.words));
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

void run_multicast(const MulticastArgs& args, Output& output) {
  const auto sender = number<std::uint16_t>(args.sender);
  std::vector<std::uint16_t> receivers;
  receivers.reserve(args.receivers.size());
  for (const auto& receiver : args.receivers) {
    receivers.push_back(number<std::uint16_t>(receiver));
  }
  const auto plan = Topology::k910().multicast(sender, receivers, number<std::uint32_t>(args.words),
                                               number<std::uint32_t>(args.offset));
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
  command->add_option("--sender", args->sender, "Sending logical tile")
      ->required()
      ->check(number_validator<std::uint16_t>());
  command->add_option("--receiver", args->receiver, "Receiving logical tile")
      ->required()
      ->check(number_validator<std::uint16_t>());
  command->add_option("--words", args->words, "Words to send (1..4148)")
      ->required()
      ->check(number_validator<std::uint32_t>());
  command->add_flag("--json", args->json, "Print JSON");
  command->callback([args, &output] { run_point_to_point(*args, output); });
}

void add_multicast(CLI::App& plan, Output& output) {
  auto* command = plan.add_subcommand("multicast", "Rows of a one-to-many transfer");
  auto args = std::make_shared<MulticastArgs>();
  command->add_option("--sender", args->sender, "Sending logical tile")
      ->required()
      ->check(number_validator<std::uint16_t>());
  command->add_option("--receivers", args->receivers, "Receiving logical tiles, comma-separated")
      ->required()
      ->delimiter(',')
      ->check(number_validator<std::uint16_t>());
  command->add_option("--words", args->words, "Words to send (1..4148)")
      ->required()
      ->check(number_validator<std::uint32_t>());
  command->add_option("--offset", args->offset, "Cycles to start after the earliest start")
      ->check(number_validator<std::uint32_t>());
  command->add_flag("--json", args->json, "Print JSON");
  command->callback([args, &output] { run_multicast(*args, output); });
}

}  // namespace

void register_plan_command(CLI::App& app, Output& output) {
  auto* plan = app.add_subcommand("plan", "Plan the exchange rows of one transfer on k910");
  plan->require_subcommand(1);
  add_point_to_point(*plan, output);
  add_multicast(*plan, output);
}

}  // namespace kez::inspect
