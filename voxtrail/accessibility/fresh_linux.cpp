// Keeping what is remembered of elements current: every rule for how long a
// cached or remembered value is trusted is in this file.
//
// - libatspi's cache (filled by one Cache.GetItems call per application)
//   answers name, role, description, states, interfaces and children, and is
//   kept current by the events the application sends while voxtrail listens.
//   Roles and child lists that voxtrail reads over the bus itself (from a
//   toolkit without that bulk cache) are put into the same cache.
// - The text and number values, the object attributes and the role texts are
//   remembered per element and forgotten on the events that announce their
//   change (onEvent).
// - Some changes come without any event: GTK3 adds a child packed into a box
//   without announcing it, and an accessible id changes silently. Once per
//   REFRESH_PERIOD_US a window's live tree is listed by the application in
//   one Collection request and compared with the cached tree; the parents
//   of what appeared or vanished get their children read again, one request
//   each. A window without Collection has its elements' child counts checked
//   in turn instead (recheckChildCounts). An accessible id is trusted for
//   IDENTIFIER_TTL_US (NO_IDENTIFIER_TTL_US when there was none) after it was
//   read, within a budget of checks per second. An application whose
//   toolkit has no id property at all (Qt 5) is asked no more once a few of
//   its elements have said so.
// - Children that libatspi does not cache (an element that manages its
//   descendants, such as a large tree view) come in one GetChildren request.
// - Objects that libatspi keeps for elements no longer in the cached tree,
//   and that nothing else holds, are dropped (forgetUnreachable).
#include <dbus/dbus.h>

#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "voxtrail/accessibility/atspi_linux.h"

namespace voxtrail {
namespace atspi {
namespace {

// How often a window's live tree is compared with the cached one: a change
// that no event announces shows within this time plus one tick.
constexpr gint64 REFRESH_PERIOD_US = 800 * 1000;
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
// The live tree is listed up to this many elements in tree order. GTK's
// answer takes time that grows faster than the number of elements (8,000
// took longer than the messaging timeout), so a larger window is checked in
// its first part only.
constexpr gint LIVE_LIMIT = 2000;
// At most this many elements that appeared unannounced are placed per
// check; the rest wait for the next one, so that a window rebuilt in full
// costs a bounded number of requests.
constexpr size_t NEW_PER_REFRESH = 64;
// For a toolkit without Collection: each element that can hold children has
// its child count checked once per cycle, with at most so many checks per
// tick (at 200 ms, a window of up to 125 such elements keeps the cycle).
constexpr gint64 RECHECK_CYCLE_US = 1 * G_USEC_PER_SEC;
constexpr size_t CHILD_COUNT_CHECKS_PER_TICK = 25;

bool implementsCollection(AtspiAccessible* accessible) {
    if (!cached(accessible, ATSPI_CACHE_INTERFACES)) return false;
    GArray* names = atspi_accessible_get_interfaces(accessible);
    if (!names) return false;
    bool found = false;
    for (guint i = 0; i < names->len; ++i) {
        gchar* name = g_array_index(names, gchar*, i);
        found = found || std::strcmp(name, "Collection") == 0;
        g_free(name);
    }
    g_array_free(names, TRUE);
    return found;
}

// The cached tree below the window, in the order of a depth-first walk,
// without any request. An element whose children are not cached is opaque:
// the live list holds its descendants, which the cache cannot know.
void cachedTree(AtspiAccessible* root, std::vector<AtspiAccessible*>& order,
                std::unordered_set<AtspiAccessible*>& opaque) {
    std::vector<AtspiAccessible*> stack{root};
    while (!stack.empty()) {
        AtspiAccessible* a = stack.back();
        stack.pop_back();
        if (a != root) order.push_back(a);
        if (!cached(a, ATSPI_CACHE_CHILDREN) || !a->children) {
            opaque.insert(a);
            continue;
        }
        for (guint i = a->children->len; i > 0; --i)
            if (auto* child = static_cast<AtspiAccessible*>(g_ptr_array_index(a->children, i - 1)))
                stack.push_back(child);
    }
}

void compareWithLiveTree(AtspiAccessible* window) {
    AtspiMatchRule* rule = atspi_match_rule_new(
        nullptr, ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_ALL, nullptr,
        ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_ALL, FALSE);
    GError* error = nullptr;
    GArray* live = remote(window, error, [&] {
        return atspi_collection_get_matches(ATSPI_COLLECTION(window), rule,
                                            ATSPI_Collection_SORT_ORDER_CANONICAL, LIVE_LIMIT, TRUE,
                                            &error);
    });
    g_object_unref(rule);
    if (failed(error) || !live) {
        if (live) {
            for (guint i = 0; i < live->len; ++i)
                g_object_unref(g_array_index(live, AtspiAccessible*, i));
            g_array_free(live, TRUE);
        }
        return;
    }

    std::vector<AtspiAccessible*> known;
    std::unordered_set<AtspiAccessible*> opaque;
    cachedTree(window, known, opaque);
    std::unordered_set<AtspiAccessible*> knownSet(known.begin(), known.end());
    std::unordered_set<AtspiAccessible*> seen;
    std::vector<AtspiAccessible*> appeared;
    bool insideOpaque = false;
    for (guint i = 0; i < live->len; ++i) {
        AtspiAccessible* a = g_array_index(live, AtspiAccessible*, i);
        if (a == window) continue;
        if (knownSet.count(a)) {
            seen.insert(a);
            insideOpaque = opaque.count(a) > 0;
        } else if (!insideOpaque) {
            appeared.push_back(a);
        }
    }

    // Every element whose children are read again: the parents of what
    // appeared or vanished, and what appeared itself, so that a new subtree
    // is placed in full.
    std::vector<AtspiAccessible*> refresh;
    std::unordered_set<AtspiAccessible*> queued;
    auto queue = [&](AtspiAccessible* a) {
        if (a && queued.insert(a).second) refresh.push_back(a);
    };
    if (appeared.size() > NEW_PER_REFRESH) appeared.resize(NEW_PER_REFRESH);
    for (AtspiAccessible* a : appeared) {
        if (!mayCall(a)) break;
        GError* parentError = nullptr;
        AtspiAccessible* parent =
            remote(a, parentError, [&] { return atspi_accessible_get_parent(a, &parentError); });
        if (!failed(parentError) && parent) queue(parent);
        if (parent) g_object_unref(parent);
        queue(a);
    }
    // A short list may only mean the listing stopped at its limit; then
    // nothing is taken for gone.
    if (live->len < guint(LIVE_LIMIT))
        for (AtspiAccessible* a : known)
            if (!seen.count(a) && a->accessible_parent) queue(a->accessible_parent);
    // Parents come before their new children only by chance; reading every
    // queued element once is enough, as each read replaces a whole list.
    for (AtspiAccessible* a : refresh)
        if (!managesDescendants(a)) replaceCachedChildren(a);

    for (guint i = 0; i < live->len; ++i) g_object_unref(g_array_index(live, AtspiAccessible*, i));
    g_array_free(live, TRUE);
}

// libatspi keeps every object it ever made for an application in one table,
// until the application announces its removal. Objects made for elements
// that were gone before that announcement could arrive, or whose removal was
// never announced, would stay there for good under a window that keeps
// rebuilding itself. So an object that is no longer in the cached tree and
// that nothing but the table holds is dropped; should its element still
// exist, the next read makes it anew.
void forgetUnreachable(AtspiApplication* app) {
    if (!app || !app->hash || !app->root) return;
    std::vector<AtspiAccessible*> order;
    std::unordered_set<AtspiAccessible*> opaque;
    cachedTree(app->root, order, opaque);
    std::unordered_set<AtspiAccessible*> reachable(order.begin(), order.end());
    reachable.insert(app->root);
    GHashTableIter iter;
    gpointer key = nullptr;
    gpointer value = nullptr;
    g_hash_table_iter_init(&iter, app->hash);
    while (g_hash_table_iter_next(&iter, &key, &value)) {
        auto* accessible = static_cast<AtspiAccessible*>(value);
        if (!reachable.count(accessible) && G_OBJECT(accessible)->ref_count == 1)
            g_hash_table_iter_remove(&iter);
    }
}

// Forgets what an event says has changed.
void forgetChanged(const AtspiEvent* event) {
    Memo* memo = existingMemo(event->source);
    if (!memo || !event->type) return;
    std::string_view type = event->type;
    if (type.starts_with("object:text-changed") || type.starts_with("object:value-changed") ||
        type.starts_with("object:property-change:accessible-name") ||
        type.starts_with("object:property-change:accessible-value")) {
        memo->valueKnown = false;
        memo->value.reset();
    } else if (type.starts_with("object:children-changed")) {
        forgetRows(*memo);
    } else if (type.starts_with("object:attributes-changed")) {
        memo->attributesKnown = false;
    } else if (type.starts_with("object:property-change:accessible-role")) {
        memo->roleTextKnown = false;
        memo->valueKnown = false;
    }
}

// For a toolkit without Collection (GTK 4): at every tick the next few
// elements of the cached tree, in turn, are asked for their child count, and
// an element whose count differs from the cached list has its children read
// again. Elements that cannot hold children are left out.
void recheckChildCounts(AtspiAccessible* window, Memo& memo) {
    std::vector<AtspiAccessible*> order;
    std::unordered_set<AtspiAccessible*> opaque;
    cachedTree(window, order, opaque);
    order.insert(order.begin(), window);
    std::erase_if(order,
                  [&](AtspiAccessible* a) { return opaque.count(a) || cannotHoldChildren(a); });
    if (order.empty()) return;
    // Enough checks to go through the window once per RECHECK_CYCLE_US at
    // the pace the ticks come, within a limit per tick.
    gint64 now = g_get_monotonic_time();
    gint64 elapsed = std::max<gint64>(now - memo.windowCheckedAt, 0);
    memo.windowCheckedAt = now;
    size_t due = size_t((gint64(order.size()) * elapsed + RECHECK_CYCLE_US - 1) / RECHECK_CYCLE_US);
    size_t checks = std::min({order.size(), std::max<size_t>(due, 1), CHILD_COUNT_CHECKS_PER_TICK});
    for (size_t k = 0; k < checks && mayCall(window); ++k) {
        AtspiAccessible* a = order[(memo.recheckCursor + k) % order.size()];
        std::optional<int> count = requestChildCount(a);
        if (count && a->children && guint(*count) != a->children->len) replaceCachedChildren(a);
    }
    memo.recheckCursor = (memo.recheckCursor + checks) % order.size();
}

}  // namespace

void onEvent(AtspiEvent* event, void*) {
    forgetChanged(event);
    // libatspi hands each listener a copy of the event of its own, with
    // references to the objects it names.
    g_boxed_free(ATSPI_TYPE_EVENT, event);
}

void refreshWindow(AtspiAccessible* window) {
    gint64 now = g_get_monotonic_time();
    Memo& memo = memoOf(window);
    // The cache of a window seen for the first time was just filled.
    if (memo.windowCheckedAt == 0) {
        memo.windowCheckedAt = now;
        return;
    }
    if (!mayCall(window)) return;
    if (!implementsCollection(window)) {
        recheckChildCounts(window, memo);
        return;
    }
    if (now - memo.windowCheckedAt < REFRESH_PERIOD_US) return;
    memo.windowCheckedAt = now;
    compareWithLiveTree(window);
    forgetUnreachable(ATSPI_OBJECT(window)->app);
}

bool identifierFresh(AtspiAccessible*, const Memo& memo) {
    gint64 now = g_get_monotonic_time();
    if (now - memo.identifierReadAt < (memo.identifier ? IDENTIFIER_TTL_US : NO_IDENTIFIER_TTL_US))
        return true;
    // Checks of ids that are due draw on a budget that refills with time, so
    // that a large window costs its application a bounded number of requests
    // per second; over the budget, the remembered id serves a while longer.
    static gint64 refilledAt = now;
    static double tokens = IDENTIFIER_CHECKS_PER_SECOND;
    tokens =
        std::min(double(IDENTIFIER_CHECKS_PER_SECOND),
                 tokens + double(now - refilledAt) * IDENTIFIER_CHECKS_PER_SECOND / G_USEC_PER_SEC);
    refilledAt = now;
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

void noteIdentifierAnswer(AtspiAccessible* accessible, bool supported) {
    AtspiApplication* app = ATSPI_OBJECT(accessible)->app;
    if (!app || !app->bus_name) return;
    int& refusals = backend().identifierRefusals[app->bus_name];
    if (supported)
        refusals = -1;
    else if (refusals >= 0)
        ++refusals;
}

bool offersNoIdentifiers(AtspiAccessible* accessible) {
    AtspiApplication* app = ATSPI_OBJECT(accessible)->app;
    if (!app || !app->bus_name) return false;
    auto& refusals = backend().identifierRefusals;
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
