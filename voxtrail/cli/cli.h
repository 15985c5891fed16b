// The entry point of voxtrail: the command line and the dispatch to its
// modes, above every subsystem.
#pragma once

#include <string>
#include <vector>

namespace voxtrail {

// The process's arguments, the program path first.
extern std::vector<std::string> args;

inline constexpr const char* USAGE =
    "usage: voxtrail trust | prompt | list | dump <bundleId> [maxDepth] [maxNodes] | watch <bundleId> "
    "[intervalMs] [--every-poll]";

// What --help prints on standard output first: the usage line and a word on
// each mode.
inline constexpr const char* HELP =
    "usage: voxtrail trust | prompt | list | dump <bundleId> [maxDepth] [maxNodes] | watch <bundleId> "
    "[intervalMs] [--every-poll]\n"
    "       voxtrail --help | --version\n"
    "\n"
    "  trust    whether the accessibility permission is held: {\"trusted\":true} or false\n"
    "  prompt   ask for the permission; answers with the state before the request\n"
    "  list     one JSON line per running application that watch can take, with the\n"
    "           names it answers to\n"
    "  dump     the application's accessibility tree as one JSON object\n"
    "           (maxDepth 60, maxNodes 50000 by default)\n"
    "  watch    one JSON line of speakers for every poll that finds somebody\n"
    "           (intervalMs 200 by default, at least 50); ends when standard input closes;\n"
    "           --every-poll: a line on every poll, \"speakers\":[] when nobody speaks\n"
    "\n";
// After HELP, the platform's words on <bundleId> (targetArgumentHelp), then
// this.
inline constexpr const char* HELP_STATUSES =
    "Exit status: 0 done, 2 not trusted, 3 application not running, 64 wrong usage.\n";

// Runs the command named by the arguments; returns the exit status of the
// commands that return (trust, prompt) and exits the process otherwise.
int runVoxtrail(int argc, char** argv);

}  // namespace voxtrail
