// The announced bounds: GTK lays a box out again when a child is packed
// into it or taken out of it and announces the box's new bounds, so an
// element that announced them is queued here for a check of its child count
// at the next tick (checks_linux.cpp takes the queue). The bounds are taken
// within a budget; past it, voxtrail stops listening for them for a while.
#include "voxtrail/accessibility/atspi/bounds_linux.h"

#include <dbus/dbus.h>

#include <unordered_set>
#include <utility>

#include "voxtrail/accessibility/atspi/checks_linux.h"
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

// The elements that announced new bounds since the last tick, each once,
// whose child counts are checked first (checkMoved); only those of the
// application whose windows the last tick refreshed are kept. And the budget
// of announced bounds: its tokens and when they were last refilled; whether
// it ran out since the last tick; and whether voxtrail stopped listening for
// bounds, until when.
struct Bounds {
    std::vector<HeldAccessible> moved;
    std::unordered_set<Accessible*> movedSet;
    Application* refreshedApp = nullptr;
    double tokens = 0;
    gint64 refilledAt = 0;
    bool overBudget = false;
    bool muted = false;
    gint64 restUntil = 0;
};

Bounds& bounds() {
    static Bounds b;
    return b;
}

// Queues an element of the application whose windows the watch refreshes
// that announced new bounds, each once, for a check of its child count at
// the next tick.
void noteMoved(Accessible* accessible) {
    Bounds& b = bounds();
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
    Bounds& b = bounds();
    if (b.muted) return;
    gint64 now = g_get_monotonic_time();
    if (b.refilledAt == 0) {
        b.tokens = BOUNDS_BURST;
        b.refilledAt = now;
    }
    refill(b.tokens, b.refilledAt, BOUNDS_PER_SECOND, BOUNDS_BURST, now);
    b.tokens -= 1;
    if (b.tokens < 0) {
        b.overBudget = true;
        return;
    }
    noteMoved(source);
}

// Stops listening for bounds when their budget ran out since the last tick,
// and listens again once the rest is over.
void paceBounds() {
    Bounds& b = bounds();
    gint64 now = g_get_monotonic_time();
    if (b.overBudget && !b.muted) {
        b.muted = true;
        b.restUntil = now + BOUNDS_REST_US;
        listenForBounds(false);
        // Once per rest, at most a storm's worth: a few tens of
        // milliseconds of the application's time.
        forgiveOwedChecks();
    } else if (b.muted && now >= b.restUntil) {
        b.muted = false;
        b.overBudget = false;
        b.refilledAt = 0;
        listenForBounds(true);
    }
}

void watchBoundsOf(Application* app) { bounds().refreshedApp = app; }

bool movedPending() { return !bounds().moved.empty(); }

std::vector<HeldAccessible> takeMoved() {
    Bounds& b = bounds();
    b.movedSet.clear();
    return std::exchange(b.moved, {});
}

bool boundsMuted() { return bounds().muted; }

bool boundsOverBudget() { return bounds().overBudget; }

}  // namespace atspi
}  // namespace voxtrail
