// The budgeted search of an element's subtree for speakers.
#pragma once

#include <cstdint>
#include <memory>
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

// The same search in steps, for a caller whose work has a deadline: a search
// stopped at its deadline goes on at its next step from the element where it
// stopped, and what it read before is not read again.
struct SearchImpl;
using Search = std::shared_ptr<SearchImpl>;
// A search of the subtree below `in`, nothing read yet.
Search startSearch(const Element& in);
// Reads on until the walk is done (its subtree read, or the budget used up)
// or, once it has read an element in this step, until monotonicSeconds() of
// the system seam reaches `deadline`; so every step moves the walk on,
// however slow each read is. True when done, with the speakers found added
// to `found`; false when the deadline stopped it, with nothing added yet.
bool continueSearch(const Search& search, int64_t& budget, ScanStats& stats, double deadline,
                    SpeakerSet& found);

}  // namespace voxtrail
