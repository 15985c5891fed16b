// The announced bounds: GTK lays a box out again when a child is packed
// into it or taken out of it and announces the box's new bounds, so an
// element that announced them is queued here for a check of its child count
// at the next tick (checks_linux.cpp takes the queue). The bounds are taken
// within a budget; past it, voxtrail stops listening for them for a while.
#include <dbus/dbus.h>

#include "voxtrail/accessibility/atspi/fresh_linux.h"

namespace voxtrail {
namespace atspi {
namespace {

// At most this many elements wait for checkMoved; an application laid out
// again whole (a window being resized) announces every element, and those
// beyond are left to the round.
constexpr size_t MOVED_MAX = 4096;
// GTK 3 sends the new bounds of every element it lays out again only while
// some client listens for them, at about 70 us of its time each. A window
// being resized, or a panel sliding in, lays out every element at every
// frame: at 8,000 elements that would cost it far more than the checks the
// bounds spare. So the bounds are taken within a budget that refills at
// BOUNDS_PER_SECOND (2 % of GTK 3's time) and holds BOUNDS_BURST (one layout
// of a whole window of 15,000 elements). Past it, voxtrail tells the
// registry and the bus that it no longer listens for them, checks GTK's
// windows at the full pace, and listens again BOUNDS_REST_US later.
constexpr double BOUNDS_PER_SECOND = 300;
constexpr double BOUNDS_BURST = 2000;
constexpr gint64 BOUNDS_REST_US = 30 * G_USEC_PER_SEC;
// The rule under which the bus sends the bounds: the one added for the
// event at the start (events_linux.cpp), which the bus compares by its parts.
constexpr const char* BOUNDS_RULE =
    "type='signal',interface='org.a11y.atspi.Event.Object',member='BoundsChanged'";
// Queues an element of the application whose windows the watch refreshes
// that announced new bounds, each once, for a check of its child count at
// the next tick.
void noteMoved(Accessible* accessible) {
    Backend& b = backend();
    if (!accessible || accessible->app != b.refreshedApp || b.movedSet.size() >= MOVED_MAX ||
        !b.movedSet.insert(accessible).second)
        return;
    b.moved.emplace_back(ref(accessible));
}

// Tells the registry that voxtrail listens for bounds again, or no longer,
// and the bus to send them, or not; neither answer is waited for, so that a
// registry that stalls holds no tick.
void listenForBounds(bool listen) {
    DBusConnection* bus = a11yBus();
    if (!bus) return;
    if (listen)
        dbus_bus_add_match(bus, BOUNDS_RULE, nullptr);
    else
        dbus_bus_remove_match(bus, BOUNDS_RULE, nullptr);
    registerEvent(BOUNDS_EVENT, listen);
}

}  // namespace

// Draws an announced bound from the budget; the source is queued for a
// check while the budget lasts, and the listening stops at the next tick
// once it has run out.
void noteBounds(Accessible* source) {
    Backend& b = backend();
    if (b.boundsMuted) return;
    gint64 now = g_get_monotonic_time();
    if (b.boundsRefilledAt == 0) {
        b.boundsTokens = BOUNDS_BURST;
        b.boundsRefilledAt = now;
    }
    refill(b.boundsTokens, b.boundsRefilledAt, BOUNDS_PER_SECOND, BOUNDS_BURST, now);
    b.boundsTokens -= 1;
    if (b.boundsTokens < 0) {
        b.boundsOverBudget = true;
        return;
    }
    noteMoved(source);
}

// Stops listening for bounds when their budget ran out since the last tick,
// and listens again once the rest is over.
void paceBounds() {
    Backend& b = backend();
    gint64 now = g_get_monotonic_time();
    if (b.boundsOverBudget && !b.boundsMuted) {
        b.boundsMuted = true;
        b.boundsRestUntil = now + BOUNDS_REST_US;
        listenForBounds(false);
        // Once per rest, at most a storm's worth: a few tens of
        // milliseconds of the application's time.
        forgiveOwedChecks();
    } else if (b.boundsMuted && now >= b.boundsRestUntil) {
        b.boundsMuted = false;
        b.boundsOverBudget = false;
        b.boundsRefilledAt = 0;
        listenForBounds(true);
    }
}

}  // namespace atspi
}  // namespace voxtrail
