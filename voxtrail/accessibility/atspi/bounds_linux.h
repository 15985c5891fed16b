// The announced bounds (bounds_linux.cpp): the elements of the watched
// application that announced new bounds since the last tick, queued for a
// check of their child counts, and the budget of the bounds, past which
// voxtrail stops listening for them for a while.
#pragma once

#include <vector>

#include "voxtrail/accessibility/atspi/client_linux.h"

namespace voxtrail {
namespace atspi {

// The event by which a toolkit announces an element's new bounds.
inline constexpr const char* BOUNDS_EVENT = "object:bounds-changed";

// Takes an announced bound within its budget, queueing its element for a
// check when it belongs to the application whose windows are refreshed.
void noteBounds(Accessible* source);
// Stops or resumes listening for bounds as the budget says; once a tick.
void paceBounds();
// The application whose windows the ticks refresh: only its elements are
// queued.
void watchBoundsOf(Application* app);
// Whether elements wait in the queue, and the queue itself, emptied.
bool movedPending();
std::vector<HeldAccessible> takeMoved();
// Whether voxtrail stopped listening for bounds, and whether their budget
// ran out since the last tick.
bool boundsMuted();
bool boundsOverBudget();

}  // namespace atspi
}  // namespace voxtrail
