// The entry point of voxtrail and its module state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "voxtrail/front/system.h"

namespace voxtrail {

// The process's arguments, the program path first.
extern std::vector<std::string> args;
// Every source that must stay alive until the process exits.
extern std::vector<Source> retained;

inline constexpr const char* USAGE =
    "usage: voxtrail trust | prompt | dump <bundleId> [maxDepth] [maxNodes] | watch <bundleId> "
    "[intervalMs]";

// Runs the command named by the arguments; returns the exit status of the
// commands that return (trust, prompt) and exits the process otherwise.
int runVoxtrail(int argc, char** argv);
// Ends the process with {"error":"not-trusted"} and status 2 unless this
// process holds the accessibility permission.
void requireTrust();

// A strict signed 64-bit decimal: an optional single sign and one or more
// digits, nothing else; absent otherwise.
std::optional<int64_t> parseDecimal(std::string_view text);

}  // namespace voxtrail
