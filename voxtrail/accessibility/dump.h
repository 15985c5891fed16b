// The dump command: the accessibility tree of the target application as one
// JSON object, bounded by a depth limit and a node budget.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "voxtrail/accessibility/ax.h"
#include "voxtrail/system/output.h"

namespace voxtrail {

inline constexpr int64_t DEFAULT_MAX_DEPTH = 60;
inline constexpr int64_t DEFAULT_MAX_NODES = 50000;

struct DumpLimits {
    int64_t maxDepth = DEFAULT_MAX_DEPTH;
    int64_t maxNodes = DEFAULT_MAX_NODES;
};

// The depth limit and node budget of the dump's arguments; a missing or
// malformed number gives its default.
DumpLimits dumpLimits(const std::vector<std::string>& args);

// The node object of an element and, within the depth limit and the shared
// budget, of its descendants. The walk keeps its own stack, so the depth of
// the target's tree is bounded by memory only. The budget drops by one per
// element and stays at its smallest value instead of wrapping. Null when a
// value read cannot be written as JSON.
JsonValue dumpTree(const Element& element, int64_t depth, int64_t maxDepth, int64_t& budget);

// The result object for every window of the application element. Once a
// read says that the application has stopped answering (AX_CANNOT_COMPLETE),
// nothing more is asked of it: that element is written with nothing in it,
// the elements not read yet are left out (their parents say `truncated`),
// windows not read yet are written as nodes with nothing in them, and the
// result says `truncated`. Null when a value read cannot be written as JSON.
JsonValue dumpApplication(const Element& app, std::string_view bundleId, const DumpLimits& limits);

// The same result as one JSON line on standard output, the text that emit
// would write of dumpApplication's value, or nothing at all when that cannot
// be written. Each element is written as soon as it is read, into a
// temporary file until the walk is over (the result's `truncated` comes
// before its windows): memory holds the members of the elements on the
// walk's current path and the handles of the children they have still to
// walk, not the whole text.
void emitDump(const Element& app, std::string_view bundleId, const DumpLimits& limits);

// The dump command: writes one JSON line and ends the process.
[[noreturn]] void dumpCommand(const std::vector<std::string>& args);

}  // namespace voxtrail
