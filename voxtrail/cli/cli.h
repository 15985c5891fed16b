// The entry point of voxtrail: the command line and the dispatch to its
// modes, above every subsystem.
#pragma once

#include <string>
#include <vector>

namespace voxtrail {

// The process's arguments, the program path first.
extern std::vector<std::string> args;

inline constexpr const char* USAGE =
    "usage: voxtrail trust | prompt | dump <bundleId> [maxDepth] [maxNodes] | watch <bundleId> "
    "[intervalMs]";

// Runs the command named by the arguments; returns the exit status of the
// commands that return (trust, prompt) and exits the process otherwise.
int runVoxtrail(int argc, char** argv);

}  // namespace voxtrail
