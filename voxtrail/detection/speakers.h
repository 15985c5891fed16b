// The budgeted search of an element's subtree for speakers.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>

#include "voxtrail/accessibility/ax.h"

namespace voxtrail {

struct Speaker {
    std::string name;
    std::string id;
};
// Equal when both texts are canonically equivalent.
bool operator==(const Speaker& a, const Speaker& b);

struct SpeakerHash {
    size_t operator()(const Speaker& speaker) const;
};

using SpeakerSet = std::unordered_set<Speaker, SpeakerHash>;

struct ScanStats {
    int64_t nodes = 0;
};

SpeakerSet findSpeakers(const Element& in, int64_t& budget, ScanStats& stats);

}  // namespace voxtrail
