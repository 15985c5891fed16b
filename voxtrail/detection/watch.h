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

// What reading a window took in the last poll: the elements it read, or
// that its share of the budget ran out before it was read whole (`cut`).
// `key` tells the window again in the next poll where the platform can
// (axElementKey); without one, windows are told by their place.
struct WindowDemand {
    std::optional<uintptr_t> key;
    int64_t nodes = 0;
    bool cut = false;
};

// Each window's share of one poll's budget, in the windows' order: the
// budget split alike among the windows, a window that needed less than its
// share in the last poll given what it needed (rounded up, see
// roundedNeed in watch.cpp) and the rest split among the others (max-min
// fairness), so that one window that alone would take the whole budget
// leaves the others what they need. A window not read whole in the last
// poll counts as one the budget cut. What no window needs goes to the
// first. The shares add up to the budget.
std::vector<int64_t> windowShares(const std::vector<std::optional<int64_t>>& needs,
                                  int64_t budget);

// One reading of all windows of the application, with one budget: the work
// of one tick, or of several when it outlasts a tick's deadline. A poll goes
// on at the next tick exactly when a search was stopped in it.
struct Poll {
    // When its first tick started, on the wall clock: the time of its line.
    double startSeconds = 0;
    std::vector<Element> windows;
    // Each window's share of the budget (windowShares).
    std::vector<int64_t> shares;
    // The window read next, and the search of it once begun, with what is
    // left of its share and what it started with.
    size_t next = 0;
    Search search;
    int64_t windowBudget = 0;
    int64_t windowStart = 0;
    int64_t budget = WATCH_NODE_BUDGET;
    // Whether a window's share ran out before it was read whole.
    bool cut = false;
    std::vector<WindowDemand> demands;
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
    // What each window took in the last poll that was read to its end.
    std::vector<WindowDemand> demands;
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
