#pragma once

// The host-exchange protocol of an application: host memory pages shared
// with the device and the host calls that move data through them.

#include <cstdint>
#include <string>
#include <vector>

namespace kez::package {

struct HostPage {
  std::uint32_t index = 0;  // the page's identifier, unique within an application
  std::uint64_t size = 0;

  bool operator==(const HostPage&) const = default;
};

struct HostSlice {
  std::uint32_t page = 0;  // a HostPage::index
  std::uint64_t page_offset = 0;
  std::uint64_t file_offset = 0;  // offset within the call's flat data
  std::uint64_t size = 0;

  bool operator==(const HostSlice&) const = default;
};

struct HostCall {
  std::string name;
  std::uint32_t command = 0;       // command value that selects this call
  std::uint32_t phases = 0;        // host-exchange phases the call runs
  std::vector<HostSlice> inputs;   // host data sent to the device
  std::vector<HostSlice> outputs;  // host data received from the device

  bool operator==(const HostCall&) const = default;
};

struct HostExchange {
  std::vector<HostPage> pages;
  std::vector<std::uint32_t> attach_order;  // page indices in attach order
  std::vector<HostCall> calls;
  std::uint32_t command_page = 0;    // page index holding the host command word
  std::uint64_t command_offset = 0;  // offset of the 4-byte command word in that page
  std::uint32_t startup_mark = 0;    // carried only; nothing in the stack reads it

  bool operator==(const HostExchange&) const = default;
};

}  // namespace kez::package
