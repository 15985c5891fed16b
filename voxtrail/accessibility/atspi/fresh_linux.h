// Keeping what is remembered of elements current (fresh_linux.cpp): what an
// event says, what a window's refresh at each tick does, and the records
// dropped once no longer in the cached tree. Its neighbours each own a part
// of the rules: checks_linux.h, bounds_linux.h, toolkit_linux.h,
// stamps_linux.h and identifiers_linux.h.
#pragma once

#include <glib.h>

#include <unordered_set>
#include <vector>

#include "voxtrail/accessibility/atspi/client_linux.h"

namespace voxtrail {
namespace atspi {

// What an event says, as events_linux.cpp read it: its type
// ("object:children-changed:add"), the element it is about and its first
// number.
struct Event {
    const char* type = nullptr;
    Accessible* source = nullptr;
    int detail1 = 0;
};
void onEvent(const Event* event);
// Marks an element that its application says does not exist: nothing more
// is asked of it, and its parent's cached list, should it still hold the
// element, is read again at the next tick.
void noteVanished(Accessible* accessible);
// Brings the cached tree below a window up to date with the
// application's live tree, as far as this tick's share of checks goes, then,
// in a round of stamps, gives every element of it its stamp (stampWindow).
void refreshWindow(Accessible* window);

// Refills a budget that grows by `perSecond`, up to `most`, for the time
// since it was last refilled.
void refill(double& tokens, gint64& refilledAt, double perSecond, double most, gint64 now);
// The cached tree below the window, without any request.
void cachedTree(Accessible* root, std::vector<Accessible*>& order,
                std::unordered_set<Accessible*>& opaque);
// Drops the records kept for elements no longer in the cached tree
// and held by nothing else.
void forgetUnreachable(Application* app);

}  // namespace atspi
}  // namespace voxtrail
