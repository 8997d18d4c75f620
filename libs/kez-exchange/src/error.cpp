/*
 * Turns each ExchangeError kind into its display text. `message()` visits the variant with
 * MessageOf, which has one overload per alternative. Each overload returns a fixed sentence, and
 * fmt inserts the kind's tile, count, address or phrase where it has one.
 */
#include "kez/exchange/error.hpp"

#include <fmt/format.h>

namespace kez::exchange {
namespace {

struct MessageOf {
  std::string operator()(const ExchangeError::Tile& e) const {
    return fmt::format("logical tile {} is out of range", e.tile);
  }
  std::string operator()(const ExchangeError::DuplicateTile&) const {
    return "exchange endpoints must be distinct";
  }
  std::string operator()(const ExchangeError::Count& e) const {
    return fmt::format("exchange count {} is outside 1..=4148", e.count);
  }
  std::string operator()(const ExchangeError::ReceiverSet&) const {
    return "invalid multicast receiver set";
  }
  std::string operator()(const ExchangeError::Schedule& e) const {
    return fmt::format("exchange schedule is not encodable: {}", e.text);
  }
  std::string operator()(const ExchangeError::Address& e) const {
    // `{:#x}` prints the address in hex with a 0x prefix, e.g. "tile address 0x50004 is not
    // encodable".
    return fmt::format("tile address {:#x} is not encodable", e.address);
  }
  std::string operator()(const ExchangeError::HostPacket&) const {
    return "host exchange address or length is not encodable";
  }
};

}  // namespace

// std::visit needs an overload for every alternative, so a new kind added to Variant without one
// here fails to compile.
std::string ExchangeError::message() const { return std::visit(MessageOf{}, kind_); }

}  // namespace kez::exchange
