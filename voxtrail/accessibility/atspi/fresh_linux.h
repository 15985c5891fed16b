// What the files that keep the cache current share among themselves:
// fresh_linux.cpp (events, the tick's refresh of a window), checks_linux.cpp,
// bounds_linux.cpp, toolkit_linux.cpp, stamps_linux.cpp and
// identifiers_linux.cpp. The rest of the
// backend sees only what atspi_linux.h declares under "Freshness".
#pragma once

#include <unordered_set>
#include <vector>

#include "voxtrail/accessibility/atspi/atspi_linux.h"

namespace voxtrail {
namespace atspi {

// The event by which a toolkit announces an element's new bounds.
inline constexpr const char* BOUNDS_EVENT = "object:bounds-changed";

// Refills a budget that grows by `perSecond`, up to `most`, for the time
// since it was last refilled (fresh_linux.cpp).
void refill(double& tokens, gint64& refilledAt, double perSecond, double most, gint64 now);
// The cached tree below the window, without any request (fresh_linux.cpp).
void cachedTree(Accessible* root, std::vector<Accessible*>& order,
                std::unordered_set<Accessible*>& opaque);
// Drops the records kept for elements no longer in the cached tree
// and held by nothing else (fresh_linux.cpp).
void forgetUnreachable(Application* app);

// Takes an announced bound within its budget, queueing its element for a
// check; stops or resumes listening for bounds as the budget says
// (bounds_linux.cpp).
void noteBounds(Accessible* source);
void paceBounds();

// What the window's application said of its toolkit, asked once per
// application; whether it is a browser engine; whether the announced bounds
// tell where to check it (toolkit_linux.cpp).
const Backend::Toolkit& toolkitOf(Accessible* window);
bool announcesChildren(Accessible* window);
bool boundsGuideChecks(Accessible* window);

// The child count checks of the elements that announced new bounds, and
// the round through the window (checks_linux.cpp).
void checkMoved(Accessible* window, Memo& windowMemo);
void checkChildCounts(Accessible* window, Memo& memo);
// Lets go of the checks that announced bounds were granted beyond the
// budget, which the round would otherwise wait to pay back: once voxtrail
// stops listening for bounds, the round alone finds a child packed without
// an event, and a label packed then showed a second later than the round
// allows (checks_linux.cpp).
void forgiveOwedChecks();

// Gives every element of the window's cached tree its stamp
// (stamps_linux.cpp).
void stampWindow(Accessible* window);

}  // namespace atspi
}  // namespace voxtrail
