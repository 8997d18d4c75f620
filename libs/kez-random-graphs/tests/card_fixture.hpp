#pragma once

// The device kernels and bootloader of this build tree's SDK stand-in, made
// once per suite; each run opens a fresh simulated card.

#include <gtest/gtest.h>

#include <string>

#include "kez/driver/device.hpp"
#include "kez/random_graphs/card_run.hpp"
#include "kez/sim/card.hpp"

namespace kez::random_graphs::test {

template <class Base = ::testing::Test>
class WithCard : public Base {
 protected:
  static void SetUpTestSuite() {
    auto prepared = prepare_card(KEZ_SDK_ROOT, KEZ_DEVICE_DIR, KEZ_SIM_CONFIGURATION, [] {
      return driver::Device::open_with(sim::backend(), sim::kCardPath);
    });
    if (prepared) {
      setup_ = std::move(*prepared);
    } else {
      failure_ = prepared.error();
    }
  }
  void SetUp() override { ASSERT_TRUE(failure_.empty()) << failure_; }

  static inline CardSetup setup_;
  static inline std::string failure_;
};

}  // namespace kez::random_graphs::test
