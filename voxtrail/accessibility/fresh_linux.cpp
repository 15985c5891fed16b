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
// - Children that libatspi does not cache (an element that manages its
//   descendants, such as a large tree view) come in one GetChildren request.
// - Objects that libatspi keeps for elements no longer in the cached tree,
//   and that nothing else holds, are dropped (forgetUnreachable).
// - A caller that kept what it found below an element knows when to read it
//   again by the element's stamp (axSubtreeStamp): a hash of its cached
//   subtree, made by a walk of each window's cached tree every
//   STAMP_PERIOD_US (stampWindow), which every change noted here, by an
//   event, a check or a failed read, also moves at once for the element and
//   its ancestors (noteChanged).
#include <dbus/dbus.h>

#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "voxtrail/accessibility/atspi_linux.h"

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
// Every element of a window that can hold children has its child count
// checked once per cycle, a share at each tick, so that a child packed or
// removed without an event shows within the cycle and the tick after it (at
// 200 ms, within 1 s). The checks of one tick are sent together and answered
// in one wait.
constexpr gint64 CHECK_CYCLE_US = 800 * 1000;
// The same round through the window of an application that announces the
// bounds of what it lays out again (GTK 3 and 4). A child packed into a box
// or taken out of it while shown makes GTK lay the box out again, which it
// announces at once, so that check follows at the next tick (checkMoved);
// the round is left for a child that moves nothing on screen (a hidden one),
// and keeps an unchanged window of 8,000 elements (742 that hold children)
// at about 190 checks a second instead of 600.
constexpr gint64 LAYOUT_CHECK_CYCLE_US = 4 * G_USEC_PER_SEC;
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
constexpr const char* BOUNDS_EVENT = "object:bounds-changed";
// The rule under which the bus sends the bounds: the one libatspi adds for
// the event above, which the bus compares by its parts.
constexpr const char* BOUNDS_RULE =
    "type='signal',interface='org.a11y.atspi.Event.Object',member='BoundsChanged'";
// At most this many checks per second, whatever the window's size: a window
// of up to 480 elements that hold children keeps the cycle (GTK 3's meeting
// window of 5,000 elements has 465), a larger one is gone through more
// slowly (8,000 elements, 742 of them holding children: 1.24 s). A check
// costs GTK 3 and voxtrail about 35 us each, so the checks cost each about
// 2 % of a core at most.
constexpr double CHECKS_PER_SECOND = 600;
// A check of a browser's element draws this many checks from that budget
// (announcesChildren).
constexpr double BROWSER_CHECK_COST = 6;
// Every so many rounds the small lists are asked for whole instead of
// counted, so that a child replaced by another between two checks (the
// count stays) is seen too.
constexpr unsigned IDENTITY_ROUND_EVERY = 5;
constexpr size_t IDENTITY_LIST_MAX = 64;
// Objects that libatspi keeps for elements no longer in the tree are looked
// for after a round that changed a list, and at least every so many rounds.
constexpr unsigned FORGET_ROUND_EVERY = 8;
// How often the cached trees of the windows are walked for their stamps
// (stampWindow). A change that libatspi makes to its cache without an event
// shows in the stamps at the next walk; one noted by an event or by a check
// moves them at once. A walk costs about 0.4 us an element, so a window of
// 8,000 elements walked at every tick of 200 ms would cost 1.5 % of a core.
constexpr gint64 STAMP_PERIOD_US = 350 * 1000;
// The walks are made only while something may have changed the cache: for
// this long after an event, a noted change, a read of an element, a list
// or property put into the cache, or a request through libatspi, so that
// what the application sends in answer to a read (GTK 4 puts an element
// named by a read into the cache by a signal of its cache interface, which
// no listener sees) is walked for too. Otherwise at most once per
// IDLE_STAMP_PERIOD_US, for anything that changed the cache unseen: an
// unchanged window costs no walk of its whole tree at every period.
constexpr gint64 ACTIVE_STAMPING_US = 1500 * 1000;
constexpr gint64 IDLE_STAMP_PERIOD_US = 2 * G_USEC_PER_SEC;
// At most this many elements a walk has their missing cached properties
// asked for, all at once (completeCache). An element asked for them is
// asked again no sooner than COMPLETE_AGAIN_US later.
constexpr size_t COMPLETE_PER_WALK = 256;
constexpr gint64 COMPLETE_AGAIN_US = 10 * G_USEC_PER_SEC;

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

// At most this many elements are queued for placeQueued at once.
constexpr size_t MISPLACED_MAX = 8;

// Forgets what an event says has changed.
void forgetChanged(const AtspiEvent* event) {
    if (event->source) noteChanged(event->source);
    // A browser that loads a page anew (a reload, or a page that replaces
    // the one it showed) puts a new document where the old one was and
    // announces no change of its parent's children, only that the new
    // document is busy and then no longer. libatspi's cache then keeps
    // listing the old document, and a watch would search it until a check
    // of that list's members found the new one. The end of the load is
    // the moment to look.
    if (event->source && event->type && event->detail1 == 0 &&
        std::string_view(event->type).starts_with("object:state-changed:busy") &&
        backend().misplaced.size() < MISPLACED_MAX)
        backend().misplaced.emplace_back(ATSPI_ACCESSIBLE(g_object_ref(event->source)));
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

// Refills a budget that grows by `perSecond`, up to `most`, for the time
// since it was last refilled.
void refill(double& tokens, gint64& refilledAt, double perSecond, double most, gint64 now) {
    tokens = std::min(most, tokens + double(now - refilledAt) * perSecond / G_USEC_PER_SEC);
    refilledAt = now;
}

// Queues an element of the application whose windows the watch refreshes
// that announced new bounds, each once, for a check of its child count at
// the next tick.
void noteMoved(AtspiAccessible* accessible) {
    Backend& b = backend();
    if (!accessible || ATSPI_OBJECT(accessible)->app != b.refreshedApp ||
        b.movedSet.size() >= MOVED_MAX || !b.movedSet.insert(accessible).second)
        return;
    b.moved.emplace_back(ATSPI_ACCESSIBLE(g_object_ref(accessible)));
}

// Tells the registry that voxtrail listens for bounds again, or no longer,
// and the bus to send them, or not; neither answer is waited for, so that a
// registry that stalls holds no tick. The listener that libatspi keeps for
// the event stays as it is.
void listenForBounds(bool listen) {
    DBusConnection* bus = atspi_get_a11y_bus();
    if (!bus) return;
    const char* event = BOUNDS_EVENT;
    const char* rule = BOUNDS_RULE;
    const char* anyApplication = "";
    DBusMessage* registry = dbus_message_new_method_call(
        "org.a11y.atspi.Registry", "/org/a11y/atspi/registry", "org.a11y.atspi.Registry",
        listen ? "RegisterEvent" : "DeregisterEvent");
    DBusMessage* match =
        dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS,
                                     listen ? "AddMatch" : "RemoveMatch");
    bool built = registry && match &&
                 dbus_message_append_args(match, DBUS_TYPE_STRING, &rule, DBUS_TYPE_INVALID);
    if (built && listen) {
        // RegisterEvent takes the event, the properties to send along with
        // it (none) and the application to send it for (any), as libatspi
        // sends it.
        DBusMessageIter args;
        DBusMessageIter properties;
        dbus_message_iter_init_append(registry, &args);
        built = dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &event) &&
                dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING_AS_STRING,
                                                 &properties) &&
                dbus_message_iter_close_container(&args, &properties) &&
                dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &anyApplication);
    } else if (built) {
        built = dbus_message_append_args(registry, DBUS_TYPE_STRING, &event, DBUS_TYPE_INVALID);
    }
    for (DBusMessage* message : {registry, match}) {
        if (!message) continue;
        if (built) {
            dbus_message_set_no_reply(message, TRUE);
            dbus_connection_send(bus, message, nullptr);
        }
        dbus_message_unref(message);
    }
}

// Draws an announced bound from the budget; the source is queued for a
// check while the budget lasts, and the listening stops at the next tick
// once it has run out.
void noteBounds(AtspiAccessible* source) {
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
    } else if (b.boundsMuted && now >= b.boundsRestUntil) {
        b.boundsMuted = false;
        b.boundsOverBudget = false;
        b.boundsRefilledAt = 0;
        listenForBounds(true);
    }
}

// Reads again the cached list of children of the parent of each queued
// element where the list is wrong about it: it lacks an element that
// finished loading, or holds one that no longer exists. The parent of an
// element that no longer exists is the one libatspi knows; a live one is
// asked for its parent. (A browser whose cache was read while its page
// loaded keeps the page it had then in the cache, and a watch started
// after the next load finds that page gone at its first read.) An element
// of an application that is left alone after a timeout (a browser busy
// with the page it just loaded) waits in the queue for a later tick.
void placeQueued() {
    std::vector<HeldAccessible> queued = std::move(backend().misplaced);
    backend().misplaced.clear();
    std::unordered_set<AtspiAccessible*> reread;
    for (HeldAccessible& held : queued) {
        AtspiAccessible* a = held.get();
        const Memo* memo = existingMemo(a);
        bool vanished = memo && memo->vanished;
        if (!vanished && !gone(a) && !mayCall(a)) {
            backend().misplaced.push_back(std::move(held));
            continue;
        }
        HeldAccessible parent;
        if (vanished) {
            if (a->accessible_parent)
                parent.reset(ATSPI_ACCESSIBLE(g_object_ref(a->accessible_parent)));
        } else if (!gone(a)) {
            GError* error = nullptr;
            AtspiAccessible* asked =
                remote(a, error, [&] { return atspi_accessible_get_parent(a, &error); });
            parent.reset(asked);
            if (failed(error)) parent.reset();
        }
        AtspiAccessible* p = parent.get();
        if (!p || reread.count(p) || gone(p) || !p->children || !cached(p, ATSPI_CACHE_CHILDREN) ||
            managesDescendants(p))
            continue;
        if (const Memo* known = existingMemo(p); known && known->vanished) continue;
        if (!mayCall(p)) {
            backend().misplaced.push_back(std::move(held));
            continue;
        }
        bool listed = false;
        for (guint i = 0; i < p->children->len && !listed; ++i)
            listed = g_ptr_array_index(p->children, i) == a;
        if (listed != vanished) continue;
        reread.insert(p);
        replaceCachedChildren(p);
    }
}

// One request of a batch: the element and the method it is sent.
struct Check {
    AtspiAccessible* accessible = nullptr;
    bool wholeList = false;
};

// Sends every check at once and waits for the answers in turn, so that a
// batch costs one wait rather than one per request; each answer is null
// unless it came in time, is no error and has the expected signature. All
// elements belong to one application. A batch that timed out quiets the
// application as one request would.
std::vector<DBusMessage*> sendChecks(const std::vector<Check>& checks) {
    std::vector<DBusMessage*> answers(checks.size(), nullptr);
    if (checks.empty()) return answers;
    DBusConnection* bus = ATSPI_OBJECT(checks.front().accessible)->app->bus;
    int timeoutMs = backend().timeoutMs;
    std::vector<std::optional<dbus_uint32_t>> serials(checks.size());
    const char* interfaceName = "org.a11y.atspi.Accessible";
    const char* property = "ChildCount";
    gint64 start = g_get_monotonic_time();
    for (size_t i = 0; i < checks.size(); ++i) {
        AtspiObject* object = ATSPI_OBJECT(checks[i].accessible);
        DBusMessage* message = nullptr;
        if (checks[i].wholeList) {
            message = dbus_message_new_method_call(object->app->bus_name, object->path,
                                                   interfaceName, "GetChildren");
        } else {
            HeldMessage& question = memoOf(checks[i].accessible).countQuestion;
            if (!question) {
                question.reset(dbus_message_new_method_call(object->app->bus_name, object->path,
                                                            DBUS_INTERFACE_PROPERTIES, "Get"));
                if (question &&
                    !dbus_message_append_args(question.get(), DBUS_TYPE_STRING, &interfaceName,
                                              DBUS_TYPE_STRING, &property, DBUS_TYPE_INVALID))
                    question.reset();
            }
            if (question) message = dbus_message_copy(question.get());
        }
        if (!message) continue;
        serials[i] = sendCall(bus, message);
        dbus_message_unref(message);
    }
    // Every check was sent at the start, so each is waited for until the
    // timeout after it; once one has timed out, the rest are given up.
    gint64 deadline = start + gint64(timeoutMs) * 1000;
    bool anyError = false;
    bool timedOut = false;
    for (size_t i = 0; i < checks.size(); ++i) {
        if (!serials[i]) {
            anyError = true;
            continue;
        }
        DBusMessage* reply = awaitCall(bus, *serials[i], timedOut ? 0 : deadline);
        if (!reply) {
            anyError = timedOut = true;
            continue;
        }
        if (dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_ERROR) {
            // The application says the element no longer exists: nothing
            // more is asked of it.
            if (dbus_message_is_error(reply, DBUS_ERROR_UNKNOWN_OBJECT)) {
                noteVanished(checks[i].accessible);
                noteChanged(checks[i].accessible);
            } else {
                anyError = true;
            }
            dbus_message_unref(reply);
            continue;
        }
        const char* expected = checks[i].wholeList ? "a(so)" : "v";
        if (std::strcmp(dbus_message_get_signature(reply), expected) != 0) {
            dbus_message_unref(reply);
            continue;
        }
        answers[i] = reply;
    }
    GError* error = nullptr;
    if (anyError) setNoAnswer(error);
    noteRequest(checks.front().accessible, error, start, timeoutMs);
    failed(error);
    return answers;
}

// Draws up to `wanted` checks from a budget that refills at
// CHECKS_PER_SECOND, so that the checks of all windows together cost the
// application a bounded time per second.
size_t grantChecks(size_t wanted, double cost) {
    gint64 now = g_get_monotonic_time();
    static gint64 refilledAt = now;
    static double tokens = CHECKS_PER_SECOND;
    refill(tokens, refilledAt, CHECKS_PER_SECOND, CHECKS_PER_SECOND, now);
    size_t granted = std::min(wanted, size_t(std::max(tokens / cost, 0.0)));
    tokens -= double(granted) * cost;
    return granted;
}

// What the window's application said of its toolkit. The answer is asked
// once per application, of the application's own element where libatspi
// knows it (GTK 4 names its toolkit there only; an answer without a name
// counts too); an application whose request failed counts as neither a
// browser nor GTK, and is asked again TOOLKIT_ASK_AGAIN_US later, not at
// every tick.
const Backend::Toolkit& toolkitOf(AtspiAccessible* window) {
    constexpr gint64 TOOLKIT_ASK_AGAIN_US = 10 * G_USEC_PER_SEC;
    static const Backend::Toolkit UNKNOWN;
    AtspiApplication* app = ATSPI_OBJECT(window)->app;
    if (!app || !app->bus_name) return UNKNOWN;
    Backend::Toolkit& toolkit = backend().toolkits[app->bus_name];
    gint64 now = g_get_monotonic_time();
    if (toolkit.known || now < toolkit.askAgainAt) return toolkit;
    AtspiAccessible* asked = app->root ? app->root : window;
    GError* error = nullptr;
    gchar* name =
        remote(asked, error, [&] { return atspi_accessible_get_toolkit_name(asked, &error); });
    if (failed(error)) {
        g_free(name);
        toolkit.askAgainAt = now + TOOLKIT_ASK_AGAIN_US;
        return toolkit;
    }
    std::string_view said = name ? name : "";
    toolkit.known = true;
    toolkit.browser = said == "Chromium" || said == "Gecko";
    // GTK 3 says "gtk", GTK 4 "GTK".
    toolkit.layout = name && g_ascii_strcasecmp(name, "gtk") == 0;
    g_free(name);
    return toolkit;
}

// Whether the window's application is a browser engine. Browsers announce
// every change of their children, as screen readers rely on it for web
// pages, and a check costs them several times what it costs GTK; so their
// windows are checked only as a safety net, at a sixth of the pace.
bool announcesChildren(AtspiAccessible* window) { return toolkitOf(window).browser; }

// Whether the announced bounds tell where to check the window: its toolkit
// announces them, and voxtrail listens for them.
bool boundsGuideChecks(AtspiAccessible* window) {
    return toolkitOf(window).layout && !backend().boundsMuted && !backend().boundsOverBudget;
}

// Reads again the cached list of every checked element whose answer differs
// from it: a count other than the list's length, or a whole list with other
// members.
void applyChecks(const std::vector<Check>& checks, const std::vector<DBusMessage*>& answers,
                 Memo& windowMemo) {
    for (size_t i = 0; i < checks.size(); ++i) {
        if (!answers[i]) continue;
        AtspiAccessible* a = checks[i].accessible;
        bool differs = false;
        if (checks[i].wholeList) {
            std::vector<AtspiAccessible*> listed = childrenInReply(answers[i]);
            differs = !sameChildren(a, listed);
            releaseAll(listed);
        } else {
            std::optional<int> count = countInReply(answers[i]);
            differs = count && a->children && guint(*count) != a->children->len;
        }
        dbus_message_unref(answers[i]);
        if (differs) {
            windowMemo.listsChanged = true;
            if (!managesDescendants(a)) replaceCachedChildren(a);
        }
    }
}

// Checks the elements of the window's application that announced new
// bounds since the last tick, before the round: a box that GTK laid out
// again may have had a child packed into it or taken out of it. A short list
// is asked for whole, so that a child replaced by another shows as well.
// What the budget does not grant now waits for the next tick.
void checkMoved(AtspiAccessible* window, Memo& windowMemo) {
    Backend& b = backend();
    AtspiApplication* app = ATSPI_OBJECT(window)->app;
    std::vector<HeldAccessible> queued = std::move(b.moved);
    b.moved.clear();
    b.movedSet.clear();
    // Other toolkits' bounds say nothing of their children.
    if (!toolkitOf(window).layout) return;
    std::vector<HeldAccessible> due;
    for (HeldAccessible& held : queued) {
        AtspiAccessible* a = held.get();
        const Memo* known = existingMemo(a);
        if (ATSPI_OBJECT(a)->app != app || gone(a) || (known && known->vanished) || !a->children ||
            !cached(a, ATSPI_CACHE_CHILDREN) || cannotHoldChildren(a) || managesDescendants(a))
            continue;
        due.push_back(std::move(held));
    }
    if (due.empty()) return;
    size_t granted = grantChecks(due.size(), 1.0);
    for (size_t k = granted; k < due.size(); ++k)
        if (b.movedSet.insert(due[k].get()).second) b.moved.push_back(std::move(due[k]));
    due.resize(granted);
    bool listsAllowed = b.childListChecks[app] >= 0;
    std::vector<Check> checks;
    checks.reserve(due.size());
    for (HeldAccessible& held : due)
        checks.push_back({held.get(), listsAllowed && held->children->len <= IDENTITY_LIST_MAX});
    applyChecks(checks, sendChecks(checks), windowMemo);
}

// Checks the child counts of the next elements of the window, in turn: the
// elements of the cached tree that can hold children (not labels, texts,
// images, separators, sliders, scroll bars), listed anew at the start of each
// round. An element whose count differs from the cached list has its
// children read again; every IDENTITY_ROUND_EVERY rounds a short list is
// asked for whole instead and compared child by child.
void checkChildCounts(AtspiAccessible* window, Memo& memo) {
    gint64 now = g_get_monotonic_time();
    gint64 elapsed = std::max<gint64>(now - memo.windowCheckedAt, 0);
    memo.windowCheckedAt = now;
    if (memo.checkCursor >= memo.containers.size()) {
        // The last round's elements are let go first, so that those no
        // longer in the tree can be dropped now rather than a round later.
        memo.containers.clear();
        AtspiApplication* app = ATSPI_OBJECT(window)->app;
        if (memo.listsChanged || memo.checkRound % FORGET_ROUND_EVERY == 0) forgetUnreachable(app);
        memo.listsChanged = false;
        ++memo.checkRound;
        memo.checkCursor = 0;
        std::vector<AtspiAccessible*> order;
        std::unordered_set<AtspiAccessible*> opaque;
        cachedTree(window, order, opaque);
        order.insert(order.begin(), window);
        for (AtspiAccessible* a : order)
            if (!opaque.count(a) && !cannotHoldChildren(a))
                memo.containers.emplace_back(ATSPI_ACCESSIBLE(g_object_ref(a)));
        if (memo.containers.empty()) return;
    }
    // Enough checks to go through the window once per cycle at the pace the
    // ticks come.
    gint64 cycle = boundsGuideChecks(window) ? LAYOUT_CHECK_CYCLE_US : CHECK_CYCLE_US;
    size_t total = memo.containers.size();
    size_t due = size_t((gint64(total) * elapsed + cycle - 1) / cycle);
    due = std::min(std::max<size_t>(due, 1), total - memo.checkCursor);
    due = grantChecks(due, announcesChildren(window) ? BROWSER_CHECK_COST : 1.0);
    bool identityRound = memo.checkRound % IDENTITY_ROUND_EVERY == 0 &&
                         backend().childListChecks[ATSPI_OBJECT(window)->app] >= 0;
    std::vector<Check> checks;
    checks.reserve(due);
    for (size_t k = 0; k < due; ++k) {
        AtspiAccessible* a = memo.containers[memo.checkCursor + k].get();
        Memo* known = existingMemo(a);
        if (gone(a) || (known && known->vanished) || !a->children) continue;
        checks.push_back({a, identityRound && a->children->len <= IDENTITY_LIST_MAX});
    }
    memo.checkCursor += due;
    applyChecks(checks, sendChecks(checks), memo);
}

// Mixes a value into a running hash (the 64-bit variant of boost's
// hash_combine).
void mix(uint64_t& hash, uint64_t value) {
    hash ^= value + 0x9e3779b97f4a7c15ULL + (hash << 12) + (hash >> 4);
}

constexpr int STAMP_NEEDS =
    ATSPI_CACHE_NAME | ATSPI_CACHE_DESCRIPTION | ATSPI_CACHE_ROLE | ATSPI_CACHE_STATES;
constexpr gint64 MANAGES = gint64(1) << ATSPI_STATE_MANAGES_DESCENDANTS;

// Whether libatspi's cache holds everything of the element that a stamp
// vouches for. The walk asks this of every element at every walk, so it
// reads the flags directly: the one call to libatspi answers for what its
// cache rules say of all flags alike (its mask, transient elements).
bool stampable(AtspiAccessible* a) {
    return a->children && (a->cached_properties & STAMP_NEEDS) == STAMP_NEEDS && a->states &&
           !(a->states->states & MANAGES) && cached(a, ATSPI_CACHE_CHILDREN);
}

// Whether the element would be stampable but for some of its cached
// properties: libatspi fills those of an element that its bulk cache gave,
// but an element that it made from an event or from a list of children (a
// browser read while it was still loading its page, whose bulk cache then
// lacks the page) has only what was read of it since, and voxtrail reads no
// states. Without a stamp, such an element and all below it are read by the
// search at every tick.
bool incomplete(AtspiAccessible* a) {
    return a->children && cached(a, ATSPI_CACHE_CHILDREN) &&
           ((a->cached_properties & STAMP_NEEDS) != STAMP_NEEDS || !a->states) &&
           !(a->states && (a->states->states & MANAGES));
}

// Whether the walk asked for the element's missing cached properties less
// than COMPLETE_AGAIN_US ago. An element that libatspi will not keep them
// for (a transient one), or whose application did not answer, is passed
// over by the walks meanwhile.
bool completedLately(AtspiAccessible* a) {
    const Memo* memo = existingMemo(a);
    return memo && memo->completedAt &&
           g_get_monotonic_time() - memo->completedAt < COMPLETE_AGAIN_US;
}

// Asks for what the elements lack, all at once, and puts each answer into
// libatspi's cache as its own getters would; its event handling keeps them
// from then on, as for the elements of the bulk cache.
void completeCache(const std::vector<AtspiAccessible*>& elements) {
    gint64 now = g_get_monotonic_time();
    for (AtspiAccessible* a : elements) memoOf(a).completedAt = now;
    fillProperties(elements);
}

// Walks the cached tree below the window once and gives every element a hash
// of what is cached of it and of everything below it: the lists of children,
// the cached name, description, role, states and interfaces, and the changes
// noted for each element. libatspi changes its cache on more than the
// events a listener sees (a toolkit's own cache signals add, replace and
// place elements), and a child's parent link can name another element than
// the one that lists it, so a change is not always noted along the path that
// a search takes. The walk follows the lists, as a search does, so a change
// anywhere below an element alters its hash at the next walk whoever made
// it. An element whose cached state is incomplete gets no hash, and neither
// does anything below it; a walk that meets more elements than any window
// holds stops, leaving the rest without one.
void stampWindow(AtspiAccessible* window) {
    constexpr size_t MAX_STAMPED = 200000;
    uint64_t tick = backend().stampTick;
    struct Visit {
        AtspiAccessible* accessible;
        Memo* memo;
        guint next;
        uint64_t hash;
    };
    std::vector<Visit> stack;
    std::vector<AtspiAccessible*> toComplete;
    size_t visited = 0;
    auto enter = [&](AtspiAccessible* a) {
        if (!stampable(a)) {
            // What lies below an incomplete element is looked through for
            // more of them, so that a whole page is completed in a few walks
            // rather than a level at a walk.
            std::vector<AtspiAccessible*> below{a};
            while (!below.empty() && toComplete.size() < COMPLETE_PER_WALK &&
                   visited < MAX_STAMPED) {
                AtspiAccessible* b = below.back();
                below.pop_back();
                ++visited;
                if (incomplete(b) && !completedLately(b)) toComplete.push_back(b);
                if (!b->children || !cached(b, ATSPI_CACHE_CHILDREN) ||
                    (b->states && (b->states->states & MANAGES)))
                    continue;
                for (guint i = 0; i < b->children->len; ++i)
                    if (auto* child =
                            static_cast<AtspiAccessible*>(g_ptr_array_index(b->children, i)))
                        below.push_back(child);
            }
            return;
        }
        if (++visited > MAX_STAMPED) return;
        Memo& memo = memoOf(a);
        // libatspi replaces a cached name or description with a new copy, so
        // their addresses stand for their texts.
        uint64_t hash = reinterpret_cast<uintptr_t>(a);
        mix(hash, uint64_t(a->role));
        mix(hash, uint64_t(a->states->states));
        mix(hash, uint64_t(a->interfaces));
        mix(hash, uint64_t(a->cached_properties));
        mix(hash, reinterpret_cast<uintptr_t>(a->name));
        mix(hash, reinterpret_cast<uintptr_t>(a->description));
        mix(hash, a->children->len);
        mix(hash, memo.changedAt);
        stack.push_back({a, &memo, 0, hash});
    };
    enter(window);
    while (!stack.empty()) {
        Visit& top = stack.back();
        AtspiAccessible* a = top.accessible;
        if (top.next < a->children->len) {
            auto* child = static_cast<AtspiAccessible*>(g_ptr_array_index(a->children, top.next++));
            mix(top.hash, reinterpret_cast<uintptr_t>(child));
            // A child without a hash leaves its parent's record incomplete
            // for the search, which then reads the parent again anyway.
            if (child) enter(child);
            continue;
        }
        top.memo->subtreeHash = top.hash;
        top.memo->stampedAt = tick;
        uint64_t done = top.hash;
        stack.pop_back();
        if (!stack.empty()) mix(stack.back().hash, done);
    }
    // The elements that lacked a cached property are completed now and get
    // their stamps at the next walk.
    completeCache(toComplete);
}

}  // namespace

void noteChanged(AtspiAccessible* accessible) {
    uint64_t generation = ++backend().generation;
    // A bound on the climb keeps a parent chain that loops (which a confused
    // application could report) from holding the tick.
    constexpr int MAX_CLIMB = 4096;
    for (int i = 0; accessible && i < MAX_CLIMB; ++i) {
        memoOf(accessible).changedAt = generation;
        accessible = accessible->accessible_parent;
    }
}

void noteVanished(AtspiAccessible* accessible) {
    Memo& memo = memoOf(accessible);
    if (memo.vanished) return;
    memo.vanished = true;
    if (backend().misplaced.size() < MISPLACED_MAX)
        backend().misplaced.emplace_back(ATSPI_ACCESSIBLE(g_object_ref(accessible)));
}

void onEvent(AtspiEvent* event, void*) {
    // New bounds change nothing that is cached or remembered: they only say
    // where to look for a child added or removed without an event.
    if (event->type && std::string_view(event->type).starts_with(BOUNDS_EVENT))
        noteBounds(event->source);
    else
        forgetChanged(event);
    // libatspi hands each listener a copy of the event of its own, with
    // references to the objects it names.
    g_boxed_free(ATSPI_TYPE_EVENT, event);
}

void refreshWindow(AtspiAccessible* window) {
    if (!backend().misplaced.empty()) placeQueued();
    paceBounds();
    backend().refreshedApp = ATSPI_OBJECT(window)->app;
    Memo& memo = memoOf(window);
    // The cache of a window seen for the first time was just filled.
    if (memo.windowCheckedAt == 0) {
        memo.windowCheckedAt = g_get_monotonic_time();
    } else if (mayCall(window)) {
        if (!backend().moved.empty()) checkMoved(window, memo);
        checkChildCounts(window, memo);
    }
    if (backend().stamping) stampWindow(window);
}

void startStamps() {
    Backend& b = backend();
    gint64 now = g_get_monotonic_time();
    // Both counts only grow, so their sum moves whenever either does.
    uint64_t seen = b.activity + b.generation;
    if (seen != b.activitySeen) {
        b.activitySeen = seen;
        b.activeAtUs = now;
    }
    gint64 since = now - b.stampedAtUs;
    b.stamping = since >= STAMP_PERIOD_US &&
                 (now - b.activeAtUs < ACTIVE_STAMPING_US || since >= IDLE_STAMP_PERIOD_US);
    if (!b.stamping) return;
    b.stampedAtUs = now;
    ++b.stampTick;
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

// An element's stamp is only as good as the rules above: it is the hash of
// its cached subtree from the last round of walks (stampWindow), so it holds
// only for elements of a window walked in that round whose children, name,
// description, role and states libatspi caches; the rest is remembered per
// element and forgotten on events, which note a change (the accessible id,
// which changes silently, is checked by the caller for the elements whose ids
// it shows). A change noted after the walk still moves the stamp of the
// element and of its ancestors at once. Rows of a view that manages its
// descendants are asked for as read, so such a view has no stamp.
std::optional<AxStamp> axSubtreeStamp(const Element& element) {
    if (!element || !element->accessible) return std::nullopt;
    AtspiAccessible* a = element->accessible;
    const atspi::Memo* memo = atspi::existingMemo(a);
    if (!memo || memo->vanished || atspi::gone(a) ||
        memo->stampedAt != atspi::backend().stampTick || !atspi::stampable(a))
        return std::nullopt;
    uint64_t stamp = memo->subtreeHash;
    atspi::mix(stamp, memo->changedAt);
    return AxStamp{reinterpret_cast<uintptr_t>(a), stamp};
}

}  // namespace voxtrail
