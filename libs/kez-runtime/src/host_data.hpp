#pragma once

// The host's side of a host call over the pages a host session attached:
// the host inputs' flat words written where the call's input slices place
// them, the host outputs read back from its output slices.

#include <tl/expected.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kez/driver/host_session.hpp"
#include "kez/package/application.hpp"
#include "kez/runtime/diagnostic.hpp"
#include "kez/runtime/error.hpp"

namespace kez::runtime {

// The application's host call that the entry point runs (the same command).
[[nodiscard]] tl::expected<const package::HostCall*, Error> host_call_of(
    const package::Application& app, const package::EntryPoint& entry);

[[nodiscard]] tl::expected<void, Error> write_host_inputs(const driver::HostSession& session,
                                                          const package::Application& app,
                                                          const package::HostCall& call,
                                                          const HostData& host);

[[nodiscard]] tl::expected<std::map<std::string, std::vector<std::uint32_t>>, Error>
read_host_outputs(const driver::HostSession& session, const package::Application& app,
                  const package::HostCall& call, const HostData& host);

}  // namespace kez::runtime
