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
// The option of watch that writes a line on every poll, with an empty list of
// speakers when nobody speaks: a host then tells silence from a watch that is
// stuck or still starting, and learns of silence at the next poll.
inline constexpr const char* EVERY_POLL_OPTION = "--every-poll";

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
    // Whether a poll that finds nobody writes its line too.
    bool everyPoll = false;
    // Polls that completed their scan.
    int64_t polls = 0;
    double totalMs = 0;
    double maxMs = 0;
    int64_t totalNodes = 0;
    Poll poll;
};

// Takes every EVERY_POLL_OPTION out of the arguments after the mode, where it
// may stand anywhere; answers whether there was one.
bool takeEveryPoll(std::vector<std::string>& args);
// The poll interval in milliseconds chosen by the arguments.
int64_t watchInterval(const std::vector<std::string>& args);
// The log line's text when the interval given is not taken as it is (not a
// decimal integer, or below the least), saying what is taken instead.
std::optional<std::string> intervalReplaced(const std::vector<std::string>& args);
void watchTick(WatchState& state);
[[noreturn]] void watchCommand(const std::vector<std::string>& args, bool everyPoll = false);

}  // namespace voxtrail
