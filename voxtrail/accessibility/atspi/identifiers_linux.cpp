// How long an accessible id is trusted: it changes without an event, so a
// remembered id is used for IDENTIFIER_TTL_US (NO_IDENTIFIER_TTL_US when
// there was none) after it was read, within a budget of checks per second.
// An application whose toolkit has no id property at all (Qt 5) is asked no
// more once a few of its elements have said so.
#include "voxtrail/accessibility/atspi/identifiers_linux.h"

#include <dbus/dbus.h>

#include <string>
#include <unordered_map>

#include "voxtrail/accessibility/atspi/fresh_linux.h"
#include "voxtrail/accessibility/atspi/read_linux.h"

namespace voxtrail {
namespace atspi {
namespace {

// How long a remembered accessible id is trusted: a present id, which a
// speaker line may carry, briefly; the absence of one for longer, as most
// elements have none and each check is a request.
constexpr gint64 IDENTIFIER_TTL_US = 5 * G_USEC_PER_SEC;
constexpr gint64 NO_IDENTIFIER_TTL_US = 10 * G_USEC_PER_SEC;
// At most this many of those checks per second: enough for a window of 300
// elements that all have ids, or of 600 that have none, within the lifetimes
// above.
constexpr int IDENTIFIER_CHECKS_PER_SECOND = 60;
// An application whose toolkit has no accessible id property (Qt 5) answers
// every id request with an error that says so, about 0.2 ms of its time each.
// Once this many of its elements have answered that way, and none has ever
// answered with an id, it is taken to offer no ids, and none of its elements
// is asked again: the property comes with the toolkit's bridge, the same for
// every element of an application. More than one answer is needed because
// some toolkits may answer a request to a destroyed element with such an error.
constexpr int IDENTIFIER_REFUSALS_FOR_NONE = 3;

// Per application, by its unique bus name (which the bus never gives to
// another connection, unlike the address of a freed application record):
// how many of its elements answered that they have no accessible id
// property at all, or -1 once one answered with an id.
std::unordered_map<std::string, int>& identifierRefusals() {
    static std::unordered_map<std::string, int> refusals;
    return refusals;
}

}  // namespace

bool identifierFresh(Accessible*, const ReadMemo& memo) {
    gint64 now = g_get_monotonic_time();
    if (now - memo.identifierReadAt < (memo.identifier ? IDENTIFIER_TTL_US : NO_IDENTIFIER_TTL_US))
        return true;
    // Checks of ids that are due draw on a budget that refills with time, so
    // that a large window costs its application a bounded number of requests
    // per second; over the budget, the remembered id serves a while longer.
    static gint64 refilledAt = now;
    static double tokens = IDENTIFIER_CHECKS_PER_SECOND;
    refill(tokens, refilledAt, IDENTIFIER_CHECKS_PER_SECOND, IDENTIFIER_CHECKS_PER_SECOND, now);
    if (tokens < 1) return true;
    tokens -= 1;
    return false;
}

bool identifierUnsupported(std::string_view errorName) {
    // Qt 5 answers UnknownInterface, libdbus-based bridges UnknownProperty or
    // UnknownMethod, GDBus-based ones InvalidArgs ("No such property").
    return errorName == DBUS_ERROR_UNKNOWN_INTERFACE || errorName == DBUS_ERROR_UNKNOWN_PROPERTY ||
           errorName == DBUS_ERROR_UNKNOWN_METHOD || errorName == DBUS_ERROR_INVALID_ARGS;
}

void noteIdentifierAnswer(Accessible* accessible, bool supported) {
    Application* app = accessible->app;
    if (!app || !app->bus_name) return;
    int& refusals = identifierRefusals()[app->bus_name];
    if (supported)
        refusals = -1;
    else if (refusals >= 0)
        ++refusals;
}

bool offersNoIdentifiers(Accessible* accessible) {
    Application* app = accessible->app;
    if (!app || !app->bus_name) return false;
    auto& refusals = identifierRefusals();
    auto it = refusals.find(app->bus_name);
    return it != refusals.end() && it->second >= IDENTIFIER_REFUSALS_FOR_NONE;
}

gint64 identifierReadStamp(bool first) {
    gint64 now = g_get_monotonic_time();
    // The first reads of a window all happen in one tick; each is dated back
    // by a random part of the shortest lifetime, so that later checks spread
    // over the ticks instead of falling due together.
    return first ? now - g_random_int_range(0, int(IDENTIFIER_TTL_US)) : now;
}

}  // namespace atspi
}  // namespace voxtrail
