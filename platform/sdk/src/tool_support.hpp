#pragma once

// What the SDK tools share in their mains: one-line messages and the guarantee that a failure
// ends with status 1, never an abort.

#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kez::sdk::tool {

inline constexpr int kFailure = 1;
inline constexpr int kUsage = 2;

// Writes `message` as one line on standard error. Paths and source text may hold line breaks or
// terminal controls; those bytes are shown as \xNN so that a message is always one line.
inline void report(std::string_view message) {
  std::string line;
  line.reserve(message.size() + 1);
  for (const char c : message) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      line += fmt::format("\\x{:02x}", byte);
    } else {
      line += c;
    }
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// A command-line mistake: one line naming the tool's help, status kUsage.
inline int usage(std::string_view tool, std::string_view message) {
  report(fmt::format("{}: {}; see '{} --help'", tool, message, tool));
  return kUsage;
}

// Whether the arguments ask for help and nothing else.
inline bool asks_for_help(int argc, char** argv) {
  return argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h");
}

// The help text on standard output: status 0, or 1 when it cannot be written.
inline int help(std::string_view tool, std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    report(fmt::format("{}: cannot write the help text to standard output", tool));
    return kFailure;
  }
  return 0;
}

// Runs a tool's body; an exception escaping it (memory exhausted, a library fault) ends the tool
// with a message and status 1 instead of std::terminate's abort.
template <typename Body>
int guarded(std::string_view tool, Body&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    report(fmt::format("{}: out of memory", tool));
  } catch (const std::exception& error) {
    report(fmt::format("{}: internal error: {}", tool, error.what()));
  } catch (...) {
    report(fmt::format("{}: internal error", tool));
  }
  return kFailure;
}

}  // namespace kez::sdk::tool
