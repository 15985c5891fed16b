#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "voxtrail/accessibility/ax.h"
#include "voxtrail/front/output.h"

namespace voxtrail {

inline constexpr int64_t DEFAULT_MAX_DEPTH = 60;
inline constexpr int64_t DEFAULT_MAX_NODES = 50000;

// The node object of an element and, within the depth limit and the shared
// budget, of its descendants.
JsonValue dumpTree(const Element& element, int64_t depth, int64_t maxDepth, int64_t& budget);
// The dump command: writes one JSON line and ends the process.
[[noreturn]] void dumpCommand(const std::vector<std::string>& args);

}  // namespace voxtrail
