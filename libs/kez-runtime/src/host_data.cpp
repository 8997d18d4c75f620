/*
 * Moves host data between an application's named bindings and the host pages of a driver session.
 * For each direction, place lays the bindings one after another in a flat buffer. Inputs are
 * copied from the caller's words into that buffer and then scattered to the pages by the call's
 * input slices. Outputs are gathered from the pages by the call's output slices and split back
 * into words per binding. host_call_of picks the call whose command matches the entry point.
 */
#include "host_data.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <span>

#include "kez/runtime/static_host_layout.hpp"

namespace kez::runtime {
namespace {

// Words go to and from the pages as the tiles read and write them.
static_assert(std::endian::native == std::endian::little);

template <class T>
using Outcome = tl::expected<T, Error>;

// One binding's place in the call's flat data: the bindings of a direction
// lie one after another, each as long as its binding size.
struct Placed {
  const package::Binding* binding = nullptr;
  std::uint64_t base = 0;
  std::uint64_t size = 0;
};

// For example, binding sizes 8 and 12 give bases 0 and 8 and a total of 20; the first binding_size
// error stops the layout.
Outcome<std::vector<Placed>> place(const std::vector<const package::Binding*>& bindings) {
  std::vector<Placed> placed;
  std::uint64_t cursor = 0;
  for (const auto* binding : bindings) {
    auto size = binding_size(*binding);
    if (!size) {
      return tl::unexpected(size.error());
    }
    placed.push_back(Placed{binding, cursor, *size});
    cursor += *size;
  }
  return placed;
}

// An empty layout is 0 bytes; otherwise the size is the end of the last binding.
std::uint64_t total(const std::vector<Placed>& placed) {
  return placed.empty() ? 0 : placed.back().base + placed.back().size;
}

// The bytes of `slice` in the session's arena, or why there are none.
Outcome<std::span<std::byte>> page_bytes(const driver::HostSession& session,
                                         const package::HostSlice& slice) {
  const auto page = session.pages().find(slice.page);
  // The check is written as subtraction so offset plus size cannot wrap. For example, a 4096-byte
  // page rejects offset 4000 with size 200.
  if (page == session.pages().end() || slice.page_offset > page->second.size ||
      slice.size > page->second.size - slice.page_offset) {
    return tl::unexpected(make_error(
        Error::Input{},
        fmt::format("host slice of {} bytes at offset {} of page {} lies outside the host pages",
                    slice.size, slice.page_offset, slice.page)));
  }
  // The span aliases the session's storage, so writes through it land directly in the host pages.
  return session.storage().bytes_mut().subspan(page->second.offset + slice.page_offset, slice.size);
}

Outcome<void> check_in_flat(const package::HostSlice& slice, std::uint64_t flat_bytes) {
  if (slice.file_offset > flat_bytes || slice.size > flat_bytes - slice.file_offset) {
    return tl::unexpected(make_error(
        Error::Input{},
        fmt::format("host slice at file offset {} of {} bytes lies past the call's {} bytes",
                    slice.file_offset, slice.size, flat_bytes)));
  }
  return {};
}

}  // namespace

Outcome<const package::HostCall*> host_call_of(const package::Application& app,
                                               const package::EntryPoint& entry) {
  // The first call whose command matches wins.
  for (const auto& call : app.host_exchange.calls) {
    if (call.command == entry.command) {
      return &call;
    }
  }
  return tl::unexpected(make_error(
      Error::Input{}, fmt::format("application has no host call for entry point {}", entry.name)));
}

Outcome<void> write_host_inputs(const driver::HostSession& session, const package::Application& app,
                                const package::HostCall& call, const HostData& host) {
  // Every application input needs data, in application order. Entries in host.inputs that name no
  // input are never looked at.
  std::vector<const package::Binding*> inputs;
  for (const auto& binding : app.inputs) {
    inputs.push_back(&binding);
  }
  const auto placed = place(inputs);
  if (!placed) {
    return tl::unexpected(placed.error());
  }
  std::vector<std::byte> flat(total(*placed));
  for (const Placed& input : *placed) {
    const auto words = host.inputs.find(input.binding->name);
    if (words == host.inputs.end()) {
      return tl::unexpected(make_error(
          Error::Input{}, fmt::format("host input {} has no data", input.binding->name)));
    }
    // The data must fill the binding exactly: a 12-byte binding needs exactly 3 words.
    if (words->second.size() * 4 != input.size) {
      return tl::unexpected(
          make_error(Error::Input{},
                     fmt::format("host input {} has {} bytes of data where the binding holds {}",
                                 input.binding->name, words->second.size() * 4, input.size)));
    }
    // The words are copied in native order, which the static_assert fixes as little-endian,
    // matching the tiles' layout.
    std::memcpy(flat.data() + input.base, words->second.data(), input.size);
  }
  // Only the bytes the call's input slices cover reach the pages; the rest of the flat buffer is
  // not written anywhere.
  for (const auto& slice : call.inputs) {
    if (auto inside = check_in_flat(slice, flat.size()); !inside) {
      return inside;
    }
    auto bytes = page_bytes(session, slice);
    if (!bytes) {
      return tl::unexpected(bytes.error());
    }
    std::memcpy(bytes->data(), flat.data() + slice.file_offset, slice.size);
  }
  return {};
}

Outcome<std::map<std::string, std::vector<std::uint32_t>>> read_host_outputs(
    const driver::HostSession& session, const package::Application& app,
    const package::HostCall& call, const HostData& host) {
  // The host outputs in the application's order, which is the call's.
  std::vector<const package::Binding*> outputs;
  // Every requested name must be an application output. Collecting in application order afterwards
  // also drops repeated names.
  for (const auto& name : host.outputs) {
    if (std::none_of(app.outputs.begin(), app.outputs.end(),
                     [&](const package::Binding& binding) { return binding.name == name; })) {
      return tl::unexpected(make_error(
          Error::Input{}, fmt::format("host output {} is not an output of the application", name)));
    }
  }
  for (const auto& binding : app.outputs) {
    if (std::find(host.outputs.begin(), host.outputs.end(), binding.name) != host.outputs.end()) {
      outputs.push_back(&binding);
    }
  }
  const auto placed = place(outputs);
  if (!placed) {
    return tl::unexpected(placed.error());
  }
  // The buffer starts zeroed, so bytes no output slice covers come back as zero.
  std::vector<std::byte> flat(total(*placed));
  for (const auto& slice : call.outputs) {
    if (auto inside = check_in_flat(slice, flat.size()); !inside) {
      return tl::unexpected(inside.error());
    }
    auto bytes = page_bytes(session, slice);
    if (!bytes) {
      return tl::unexpected(bytes.error());
    }
    std::memcpy(flat.data() + slice.file_offset, bytes->data(), slice.size);
  }
  std::map<std::string, std::vector<std::uint32_t>> read;
  for (const Placed& output : *placed) {
    // Rounds up to whole words; for example, a 6-byte binding gives 2 words whose last 2 bytes are
    // zero.
    std::vector<std::uint32_t> words((output.size + 3) / 4, 0);
    std::memcpy(words.data(), flat.data() + output.base, output.size);
    // emplace keeps the first binding if two outputs share a name.
    read.emplace(output.binding->name, std::move(words));
  }
  return read;
}

}  // namespace kez::runtime
