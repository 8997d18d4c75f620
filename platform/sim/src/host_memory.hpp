#pragma once

// Host memory the device can reach: the buffers the host attached, by the
// index it attached them under, read and written in place as DMA would.

#include <cstdint>
#include <map>

namespace kez::sim {

struct HostAttachment {
  std::uint8_t* address = nullptr;
  std::uint32_t size = 0;
};

using HostAttachments = std::map<std::uint32_t, HostAttachment>;

}  // namespace kez::sim
