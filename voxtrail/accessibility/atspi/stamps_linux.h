// The subtree stamps (stamps_linux.cpp): the changes noted for an element
// and its ancestors, the walks of the windows' cached trees that hash them,
// and the completion of elements cached without their states.
#pragma once

#include <glib.h>

#include <cstdint>
#include <vector>

#include "voxtrail/accessibility/atspi/client_linux.h"

namespace voxtrail {
namespace atspi {

// What the stamps remember of an element, its memo's part (see
// memo_linux.h).
struct StampMemo {
    // The generation of the last change noted for this element or for any
    // element below it (noteChanged).
    uint64_t changedAt = 0;
    // What the cached tree below the element looked like at the walk of the
    // round given by stampedAt (stampWindow): its shape, and the cached
    // properties and changes of every element in it. Valid until the next
    // round of walks.
    uint64_t subtreeHash = 0;
    uint64_t stampedAt = 0;
    // The walk for the stamps that last entered the element.
    uint64_t walkedIn = 0;
    // When the walk last asked for the cached properties that the element
    // lacked (completeCache).
    gint64 completedAt = 0;
    // For a window: the elements in its cached tree whose lists of children
    // were not cached at the last walk, for the refresh of each poll.
    std::vector<HeldAccessible> unlisted;
};

// Notes that what is read from the element may have changed: it and every
// element above it get a new stamp.
void noteChanged(Accessible* accessible);
// Notes that the cache may have changed without an event that noteChanged
// saw (a request whose answer is cached, a list or property put into the
// cache, a read of an element), so that the walks for the stamps go on for a
// while.
void noteActivity();
// Starts a new round of stamps when the last is old enough and something may
// have changed: the windows refreshed after it are then walked again.
void startStamps();
// Lets the next round start at once.
void stampSoon();
// In a round of stamps, gives every element of the window's cached tree its
// stamp; outside one, does nothing.
void stampWindow(Accessible* window);

}  // namespace atspi
}  // namespace voxtrail
