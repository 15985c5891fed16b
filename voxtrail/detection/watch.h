// The watch command: polls the target application and prints its speakers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "voxtrail/accessibility/ax.h"
#include "voxtrail/detection/speakers.h"

namespace voxtrail {

inline constexpr int64_t WATCH_NODE_BUDGET = 8000;
inline constexpr int64_t STATS_EVERY = 50;
inline constexpr const char* WATCH_QUEUE_LABEL = "voxtrail";
inline constexpr const char* PARENT_QUEUE_LABEL = "voxtrail.parent";

// A tick reads for at most the interval, and never less than this long: a
// tick that has not read every window by then leaves the rest of the poll to
// the next tick, which the timer starts at once. So each tick checks the
// permission and the application again, however slowly the application
// answers.
inline constexpr int64_t MIN_TICK_DEADLINE_MS = 1000;

// One reading of all windows of the application, with one budget: the work
// of one tick, or of several when it outlasts a tick's deadline. A poll goes
// on at the next tick exactly when a search was stopped in it.
struct Poll {
    // When its first tick started, on the wall clock: the time of its line.
    double startSeconds = 0;
    std::vector<Element> windows;
    // The window read next, and the search of it once begun.
    size_t next = 0;
    Search search;
    int64_t budget = WATCH_NODE_BUDGET;
    ScanStats stats;
    SpeakerSet found;
    // The time its ticks spent on it so far.
    double scanMs = 0;
};

struct WatchState {
    std::string bundleId;
    Element app;
    // The running application whose element `app` is.
    std::optional<AppRef> target;
    int64_t intervalMs = 200;
    // Polls that completed their scan.
    int64_t polls = 0;
    double totalMs = 0;
    double maxMs = 0;
    int64_t totalNodes = 0;
    Poll poll;
};

// The poll interval in milliseconds chosen by the arguments.
int64_t watchInterval(const std::vector<std::string>& args);
void watchTick(WatchState& state);
[[noreturn]] void watchCommand(const std::vector<std::string>& args);

}  // namespace voxtrail
