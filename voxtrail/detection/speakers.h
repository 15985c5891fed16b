// The budgeted search of an element's subtree for speakers.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>

#include "voxtrail/accessibility/ax.h"

namespace voxtrail {

// One speaker: the name cut out of a label, and the key of the element that
// gave it (its DOM identifier, else its accessibility identifier, else the
// name).
struct Speaker {
    std::string name;
    std::string id;
};
// Equal when both texts are canonically equivalent.
bool operator==(const Speaker& a, const Speaker& b);

// Combines the normal forms of name and id, so that equal speakers hash
// alike.
struct SpeakerHash {
    size_t operator()(const Speaker& speaker) const;
};

using SpeakerSet = std::unordered_set<Speaker, SpeakerHash>;

struct ScanStats {
    int64_t nodes = 0;
};

// Walks the subtree below `in` in pre-order, reading each element once per
// path that reaches it, until the shared budget is used up. `budget` drops
// and `stats.nodes` grows by one per element read. Never fails.
SpeakerSet findSpeakers(const Element& in, int64_t& budget, ScanStats& stats);

}  // namespace voxtrail
