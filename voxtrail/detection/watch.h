// The watch command: polls the target application and prints its speakers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "voxtrail/accessibility/ax.h"

namespace voxtrail {

inline constexpr int64_t WATCH_NODE_BUDGET = 8000;
inline constexpr int64_t STATS_EVERY = 50;
inline constexpr const char* WATCH_QUEUE_LABEL = "voxtrail";
inline constexpr const char* PARENT_QUEUE_LABEL = "voxtrail.parent";

struct WatchState {
    std::string bundleId;
    Element app;
    // The running application whose element `app` is.
    std::optional<AppRef> target;
    int64_t polls = 0;
    double totalMs = 0;
    double maxMs = 0;
    int64_t totalNodes = 0;
};

// The poll interval in milliseconds chosen by the arguments.
int64_t watchInterval(const std::vector<std::string>& args);
void watchTick(WatchState& state);
[[noreturn]] void watchCommand(const std::vector<std::string>& args);

}  // namespace voxtrail
