#pragma once

// A test fixture whose device is opened on a fresh recording card before each
// test; the accesses made while opening it are forgotten.

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "kez/driver/device.hpp"
#include "kez/driver/testing/recording_backend.hpp"

namespace kez::driver::test {

class RecordingDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = testing::open_recording(card);
    ASSERT_TRUE(opened.has_value());
    device.emplace(std::move(*opened));
    card->accesses.clear();
  }

  std::shared_ptr<testing::RecordingCard> card = std::make_shared<testing::RecordingCard>();
  std::optional<Device> device;
};

}  // namespace kez::driver::test
