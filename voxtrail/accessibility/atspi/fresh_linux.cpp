// Keeping what is remembered of elements current. The rules for how long a
// cached or remembered value is trusted, in brief (each lives in the file
// named at the end of this comment):
//
// - the cache (filled by one Cache.GetItems call per application)
//   answers name, role, description, states, interfaces and children, and is
//   kept current by the events the application sends while voxtrail listens.
//   Roles and child lists that voxtrail reads over the bus itself (from a
//   toolkit without that bulk cache) are put into the same cache.
// - The text and number values, the object attributes and the role texts are
//   remembered per element and forgotten on the events that announce their
//   change (onEvent).
// - Some changes come without any event: GTK3 adds a child packed into a box
//   without announcing it, and an accessible id changes silently. Every
//   element of a window that can hold children has its child count checked
//   once per CHECK_CYCLE_US, a share of them at each tick, sent together
//   (checkChildCounts), within a budget of checks per second; one whose
//   count differs has its children read again. GTK lays a box out again when
//   a child is packed into it or taken out of it and announces the box's
//   new bounds, so an element that announced them has its count checked at
//   the next tick (checkMoved), and the round through a GTK window, left for
//   what moves nothing on screen, is taken at LAYOUT_CHECK_CYCLE_US. An
//   accessible id is trusted for
//   IDENTIFIER_TTL_US (NO_IDENTIFIER_TTL_US when there was none) after it was
//   read, within a budget of checks per second. An application whose
//   toolkit has no id property at all (Qt 5) is asked no more once a few of
//   its elements have said so.
// - Children that the cache does not hold (an element that manages its
//   descendants, such as a large tree view) come in one GetChildren request.
// - Records kept for elements no longer in the cached tree,
//   and that nothing else holds, are dropped (forgetUnreachable).
// - A caller that kept what it found below an element knows when to read it
//   again by the element's stamp (axSubtreeStamp): a hash of its cached
//   subtree, made by a walk of each window's cached tree every
//   STAMP_PERIOD_US (stampWindow), which every change noted here, by an
//   event, a check or a failed read, also moves at once for the element and
//   its ancestors (noteChanged).
//
// This file holds what the events say and what a tick starts with: it
// forgets what an event announces as changed, drops the records kept for
// elements no longer in the cached tree, reads again the lists of parents
// that hold a vanished element or lack a page that finished loading (its
// own queue of them), and runs each window's refresh. Its neighbours:
// checks_linux.cpp (the child count checks, their budget and queue),
// bounds_linux.cpp (the announced bounds and their budget),
// toolkit_linux.cpp (which toolkit an application runs), stamps_linux.cpp
// (the changes noted for the stamps, the subtree stamps and the completion
// of elements cached without their states) and identifiers_linux.cpp (how
// long an accessible id is trusted).
#include "voxtrail/accessibility/atspi/fresh_linux.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "voxtrail/accessibility/atspi/batch_linux.h"
#include "voxtrail/accessibility/atspi/bounds_linux.h"
#include "voxtrail/accessibility/atspi/checks_linux.h"
#include "voxtrail/accessibility/atspi/children_linux.h"
#include "voxtrail/accessibility/atspi/memo_linux.h"
#include "voxtrail/accessibility/atspi/quiet_linux.h"
#include "voxtrail/accessibility/atspi/read_linux.h"
#include "voxtrail/accessibility/atspi/stamps_linux.h"

namespace voxtrail {
namespace atspi {
namespace {

// At most this many elements are queued for placeQueued at once.
constexpr size_t MISPLACED_MAX = 8;
// An application can announce changes of elements that are in no list of
// children, each a new one (a bridge that names what it destroyed, or any
// program on the bus). A record made for every element an event or an answer
// names would stay until the application says the element is gone, so
// without a sweep voxtrail's memory would grow for as long as such names
// come (measured: 3.5 MB a second at 5,000 events a second). An
// application's objects are swept once its table has grown by this many
// since the last sweep, whichever application it is and whether or not it
// is watched.
constexpr guint SWEEP_GROWTH = 5000;

// Elements whose place in their parents' cached lists is looked at in the
// next tick (placeQueued): those that said they finished loading, and those
// that the application said no longer exist.
std::vector<HeldAccessible>& misplaced() {
    static std::vector<HeldAccessible> queue;
    return queue;
}

// Drops the application's objects that are out of its cached tree once its
// table has grown by SWEEP_GROWTH. Applications are told apart by their
// unique bus names, which the bus never gives again.
void sweepIfGrown(Application* app) {
    if (!app || !app->hash || !app->bus_name) return;
    // Per application, by its unique bus name: how many records the client
    // kept for it after the last sweep of those out of its cached tree.
    static std::unordered_map<std::string, guint> sweptSizes;
    guint& swept = sweptSizes[app->bus_name];
    if (g_hash_table_size(app->hash) < swept + SWEEP_GROWTH) return;
    forgetUnreachable(app);
    swept = g_hash_table_size(app->hash);
}

// Forgets what an event says has changed.
void forgetChanged(const Event* event) {
    if (event->source) noteChanged(event->source);
    // A browser that loads a page anew (a reload, or a page that replaces
    // the one it showed) puts a new document where the old one was and
    // announces no change of its parent's children, only that the new
    // document is busy and then no longer. the cache then keeps
    // listing the old document, and a watch would search it until a check
    // of that list's members found the new one. The end of the load is
    // the moment to look.
    if (event->source && event->type && event->detail1 == 0 &&
        std::string_view(event->type).starts_with("object:state-changed:busy") &&
        misplaced().size() < MISPLACED_MAX)
        misplaced().emplace_back(ref(event->source));
    ReadMemo* memo = existingReadMemo(event->source);
    if (!memo || !event->type) return;
    std::string_view type = event->type;
    if (type.starts_with("object:text-changed") || type.starts_with("object:value-changed") ||
        type.starts_with("object:property-change:accessible-name") ||
        type.starts_with("object:property-change:accessible-value")) {
        memo->valueKnown = false;
        memo->value.reset();
    } else if (type.starts_with("object:children-changed")) {
        forgetRows(childrenMemo(event->source));
    } else if (type.starts_with("object:attributes-changed")) {
        memo->attributesKnown = false;
    } else if (type.starts_with("object:property-change:accessible-role")) {
        memo->roleTextKnown = false;
        memo->valueKnown = false;
    }
}

// Reads again the cached list of children of the parent of each queued
// element where the list is wrong about it: it lacks an element that
// finished loading, or holds one that no longer exists. The parent of an
// element that no longer exists is the one cached; a live one is
// asked for its parent. (A browser whose cache was read while its page
// loaded keeps the page it had then in the cache, and a watch started
// after the next load finds that page gone at its first read.) An element
// of an application that is left alone after a timeout (a browser busy
// with the page it just loaded) waits in the queue for a later tick.
void placeQueued() {
    std::vector<HeldAccessible> queued = std::move(misplaced());
    misplaced().clear();
    std::unordered_set<Accessible*> reread;
    for (HeldAccessible& held : queued) {
        Accessible* a = held.get();
        bool isGone = vanished(a);
        if (!isGone && !gone(a) && !mayCall(a)) {
            misplaced().push_back(std::move(held));
            continue;
        }
        HeldAccessible parent;
        if (isGone) {
            if (a->accessible_parent) parent.reset(ref(a->accessible_parent));
        } else if (!gone(a)) {
            parent.reset(requestParent(a));
        }
        Accessible* p = parent.get();
        if (!p || reread.count(p) || gone(p) || !p->children || !testCache(p, CACHE_CHILDREN) ||
            managesDescendants(p))
            continue;
        if (vanished(p)) continue;
        if (!mayCall(p)) {
            misplaced().push_back(std::move(held));
            continue;
        }
        bool listed = false;
        for (guint i = 0; i < p->children->len && !listed; ++i)
            listed = g_ptr_array_index(p->children, i) == a;
        if (listed != isGone) continue;
        reread.insert(p);
        replaceCachedChildren(p);
    }
}

}  // namespace

// The cached tree below the window, in the order of a depth-first walk,
// each element once, without any request. An element whose children are not cached is opaque:
// the live list holds its descendants, which the cache cannot know.
void cachedTree(Accessible* root, std::vector<Accessible*>& order,
                std::unordered_set<Accessible*>& opaque) {
    // An application can list an element's ancestor, or the element itself,
    // among its children; each element is walked once, so such a loop ends.
    std::unordered_set<Accessible*> seen{root};
    std::vector<Accessible*> stack{root};
    while (!stack.empty()) {
        Accessible* a = stack.back();
        stack.pop_back();
        if (a != root) order.push_back(a);
        if (!testCache(a, CACHE_CHILDREN) || !a->children) {
            opaque.insert(a);
            continue;
        }
        for (guint i = a->children->len; i > 0; --i)
            if (auto* child = static_cast<Accessible*>(g_ptr_array_index(a->children, i - 1));
                child && seen.insert(child).second)
                stack.push_back(child);
    }
}

// Each application's records are kept in one table. Records made for elements
// that were gone before that announcement could arrive, or whose removal was
// never announced, would stay there for good under a window that keeps
// rebuilding itself. So a record that is no longer in the cached tree and
// that nothing but the table holds is dropped; should its element still
// exist, the next read makes it anew.
//
// The records to drop are found first and dropped after the walk over the
// table, and a sweep never starts inside another (a full table sweeps when
// a record is made, client_linux.cpp), as removing entries from a table
// that a walk is going through breaks the walk.
void forgetUnreachable(Application* app) {
    static bool sweeping = false;
    if (sweeping || !app || !app->hash) return;
    sweeping = true;
    std::vector<Accessible*> order;
    std::unordered_set<Accessible*> opaque;
    // An application whose root was never named has no cached tree.
    if (app->root) cachedTree(app->root, order, opaque);
    std::unordered_set<Accessible*> reachable(order.begin(), order.end());
    reachable.insert(app->root);
    std::vector<HeldAccessible> unreachable;
    GHashTableIter iter;
    gpointer key = nullptr;
    gpointer value = nullptr;
    g_hash_table_iter_init(&iter, app->hash);
    while (g_hash_table_iter_next(&iter, &key, &value)) {
        auto* accessible = static_cast<Accessible*>(value);
        if (!reachable.count(accessible) && accessible->refCount == 1)
            unreachable.emplace_back(ref(accessible));
    }
    for (const HeldAccessible& held : unreachable)
        if (const char* path = held.get()->path) g_hash_table_remove(app->hash, path);
    unreachable.clear();
    sweeping = false;
}

// Refills a budget that grows by `perSecond`, up to `most`, for the time
// since it was last refilled.
void refill(double& tokens, gint64& refilledAt, double perSecond, double most, gint64 now) {
    tokens = std::min(most, tokens + double(now - refilledAt) * perSecond / G_USEC_PER_SEC);
    refilledAt = now;
}

void noteVanished(Accessible* accessible) {
    if (vanished(accessible)) return;
    markVanished(accessible);
    if (misplaced().size() < MISPLACED_MAX) misplaced().emplace_back(ref(accessible));
}

void onEvent(const Event* event) {
    // New bounds change nothing that is cached or remembered: they only say
    // where to look for a child added or removed without an event.
    if (event->type && std::string_view(event->type).starts_with(BOUNDS_EVENT))
        noteBounds(event->source);
    else
        forgetChanged(event);
    if (event->source) sweepIfGrown(event->source->app);
}

void refreshWindow(Accessible* window) {
    if (!misplaced().empty()) placeQueued();
    paceBounds();
    watchBoundsOf(window->app);
    CheckMemo& memo = checkMemo(window);
    // The cache of a window seen for the first time was just filled.
    if (memo.windowCheckedAt == 0) {
        memo.windowCheckedAt = g_get_monotonic_time();
    } else if (mayCall(window)) {
        if (movedPending()) checkMoved(window, memo);
        checkChildCounts(window, memo);
    }
    stampWindow(window);
    // The lists that the poll's search would read one at a time are asked
    // for together first: an element that never answers then costs the
    // poll one wait with all the others, not a timeout of its own.
    const std::vector<HeldAccessible>& unlisted = stampMemo(window).unlisted;
    if (!unlisted.empty()) {
        std::vector<Accessible*> lists;
        lists.reserve(unlisted.size());
        for (const HeldAccessible& held : unlisted) lists.push_back(held.get());
        requestLists(lists);
    }
}

}  // namespace atspi
}  // namespace voxtrail
