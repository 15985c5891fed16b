// The child count checks: some changes come without any event (GTK 3 adds a
// child packed into a box without announcing it), so every element of a
// window that can hold children has its child count checked once per
// CHECK_CYCLE_US, a share of them at each tick, sent together
// (checkChildCounts), within a budget of checks per second; one whose count
// differs has its children read again. The elements that announced new
// bounds are checked first, at the next tick (checkMoved); which elements
// those are, and the budget of the bounds themselves, is bounds_linux.cpp's
// concern, and which toolkit guides the pace, toolkit_linux.cpp's.
#include "voxtrail/accessibility/atspi/checks_linux.h"

#include <dbus/dbus.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_set>
#include <vector>

#include "voxtrail/accessibility/atspi/answers_linux.h"
#include "voxtrail/accessibility/atspi/ax_linux.h"
#include "voxtrail/accessibility/atspi/bounds_linux.h"
#include "voxtrail/accessibility/atspi/calls_linux.h"
#include "voxtrail/accessibility/atspi/children_linux.h"
#include "voxtrail/accessibility/atspi/fresh_linux.h"
#include "voxtrail/accessibility/atspi/memo_linux.h"
#include "voxtrail/accessibility/atspi/quiet_linux.h"
#include "voxtrail/accessibility/atspi/stamps_linux.h"
#include "voxtrail/accessibility/atspi/toolkit_linux.h"

namespace voxtrail {
namespace atspi {
namespace {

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
// At most this many checks per second, whatever the window's size: a window
// of up to 800 elements that hold children keeps the cycle (GTK 3's meeting
// windows of 5,000 and 8,000 elements have 465 and 742), a larger one is
// gone through more slowly. With 600, the window of 8,000 took 1.24 s, and a
// label packed into it while voxtrail was not listening for bounds showed
// 1.2 to 1.6 s later. A check costs GTK 3 and voxtrail about 35 us each, so
// the checks cost each about 3.5 % of a core at most.
constexpr double CHECKS_PER_SECOND = 1000;
// A check of a browser's element draws this many checks from that budget
// (announcesChildren).
constexpr double BROWSER_CHECK_COST = 6;
// Every so many rounds the small lists are asked for whole instead of
// counted, so that a child replaced by another between two checks (the
// count stays) is seen too.
constexpr unsigned IDENTITY_ROUND_EVERY = 5;
constexpr size_t IDENTITY_LIST_MAX = 64;
// Records kept for elements no longer in the tree are looked
// for after a round that changed a list, and at least every so many rounds.
constexpr unsigned FORGET_ROUND_EVERY = 8;
// One request of a batch: the element and the method it is sent.
struct Check {
    Accessible* accessible = nullptr;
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
    DBusConnection* bus = checks.front().accessible->app->bus;
    int timeoutMs = requestTimeoutMs();
    std::vector<std::optional<dbus_uint32_t>> serials(checks.size());
    const char* interfaceName = "org.a11y.atspi.Accessible";
    const char* property = "ChildCount";
    gint64 start = g_get_monotonic_time();
    for (size_t i = 0; i < checks.size(); ++i) {
        Accessible* object = checks[i].accessible;
        if (!addressable(checks[i].accessible)) continue;
        DBusMessage* message = nullptr;
        if (checks[i].wholeList) {
            message = dbus_message_new_method_call(object->app->bus_name, object->path,
                                                   interfaceName, "GetChildren");
        } else {
            HeldMessage& question = checkMemo(checks[i].accessible).countQuestion;
            if (!question)
                question.reset(
                    propertyQuestion(object->app->bus_name, object->path, interfaceName, property));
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
    noteRequest(checks.front().accessible, error, start, timeoutMs, true);
    failed(error);
    return answers;
}

// The budget of checks of all windows together: its tokens, and when they
// were last refilled.
struct CheckBudget {
    double tokens = CHECKS_PER_SECOND;
    gint64 refilledAt = 0;
};
CheckBudget checkBudget;

// The budget, refilled for the time since it was last.
CheckBudget& refilledBudget() {
    CheckBudget& b = checkBudget;
    gint64 now = g_get_monotonic_time();
    if (b.refilledAt == 0) b.refilledAt = now;
    refill(b.tokens, b.refilledAt, CHECKS_PER_SECOND, CHECKS_PER_SECOND, now);
    return b;
}

// Draws up to `wanted` checks from a budget that refills at
// CHECKS_PER_SECOND, so that the checks of all windows together cost the
// application a bounded time per second. With `owed`, all are granted and
// the budget may fall below nothing: the round then waits until it is paid
// back.
size_t grantChecks(size_t wanted, double cost, bool owed = false) {
    CheckBudget& b = refilledBudget();
    size_t granted = owed ? wanted : std::min(wanted, size_t(std::max(b.tokens / cost, 0.0)));
    b.tokens -= double(granted) * cost;
    return granted;
}

}  // namespace

void forgiveOwedChecks() {
    CheckBudget& b = refilledBudget();
    b.tokens = std::max(b.tokens, 0.0);
}

namespace {

// Reads again the cached list of every checked element whose answer differs
// from it: a count other than the list's length, or a whole list with other
// members.
void applyChecks(const std::vector<Check>& checks, const std::vector<DBusMessage*>& answers,
                 CheckMemo& windowMemo) {
    for (size_t i = 0; i < checks.size(); ++i) {
        if (!answers[i]) continue;
        Accessible* a = checks[i].accessible;
        bool differs = false;
        if (checks[i].wholeList) {
            std::vector<Accessible*> listed = childrenInReply(answers[i]);
            differs = !sameChildren(a, listed);
            releaseAll(listed);
        } else {
            std::optional<int32_t> count = countIn(answers[i]);
            differs = count && a->children && guint(*count) != a->children->len;
        }
        dbus_message_unref(answers[i]);
        if (differs) {
            windowMemo.listsChanged = true;
            if (!managesDescendants(a)) replaceCachedChildren(a);
        }
    }
}

}  // namespace

// Checks the elements of the window's application that announced new
// bounds since the last tick, before the round: a box that GTK laid out
// again may have had a child packed into it or taken out of it. A short list
// is asked for whole, so that a child replaced by another shows as well.
void checkMoved(Accessible* window, CheckMemo& windowMemo) {
    Application* app = window->app;
    std::vector<HeldAccessible> queued = takeMoved();
    // Other toolkits' bounds say nothing of their children.
    if (!toolkitOf(window).layout) return;
    std::vector<HeldAccessible> due;
    for (HeldAccessible& held : queued) {
        Accessible* a = held.get();
        if (a->app != app || gone(a) || vanished(a) || !a->children ||
            !testCache(a, CACHE_CHILDREN) || cannotHoldChildren(a) || managesDescendants(a))
            continue;
        due.push_back(std::move(held));
    }
    if (due.empty()) return;
    // All are checked at once. Packing a label into one row of a long box
    // lays out the whole box again, and GTK announces the bounds of hundreds
    // of its elements at once; checked a budget's share at a tick, the row
    // waited behind them for over a second. The bounds' own budget already
    // bounds how many come, and a check costs GTK half of what announcing
    // the bound did; the round makes up for them later. Not once voxtrail
    // has stopped listening for bounds (the queue of the tick that stopped
    // is still checked): the round is then the only way a child packed
    // without an event is seen, and must not wait for them (forgiveOwedChecks).
    if (!boundsMuted()) grantChecks(due.size(), 1.0, true);
    bool listsAllowed = !listsFailedChecks(app);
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
void checkChildCounts(Accessible* window, CheckMemo& memo) {
    gint64 now = g_get_monotonic_time();
    gint64 elapsed = std::max<gint64>(now - memo.windowCheckedAt, 0);
    memo.windowCheckedAt = now;
    // The elements of a round that ends in this tick and are checked in it
    // stay held until their checks are answered; those from `checkedFrom`
    // of the round's list on.
    std::vector<HeldAccessible> ended;
    size_t checkedFrom = memo.checkCursor;
    Application* app = window->app;
    auto startRound = [&] {
        // The last round's other elements are let go first, so that those no
        // longer in the tree can be dropped now rather than a round later.
        for (size_t i = checkedFrom; i < memo.containers.size(); ++i)
            ended.push_back(std::move(memo.containers[i]));
        memo.containers.clear();
        checkedFrom = 0;
        if (memo.listsChanged || memo.checkRound % FORGET_ROUND_EVERY == 0) forgetUnreachable(app);
        memo.listsChanged = false;
        ++memo.checkRound;
        memo.checkCursor = 0;
        std::vector<Accessible*> order;
        std::unordered_set<Accessible*> opaque;
        cachedTree(window, order, opaque);
        order.insert(order.begin(), window);
        for (Accessible* a : order)
            if (!opaque.count(a) && !cannotHoldChildren(a)) memo.containers.emplace_back(ref(a));
        return !memo.containers.empty();
    };
    if (memo.checkCursor >= memo.containers.size() && !startRound()) return;
    // Enough checks to go through the window once per cycle at the pace the
    // ticks come, and at most once a tick.
    gint64 cycle = boundsGuideChecks(window) ? LAYOUT_CHECK_CYCLE_US : CHECK_CYCLE_US;
    size_t total = memo.containers.size();
    size_t due = size_t((gint64(total) * elapsed + cycle - 1) / cycle);
    due = std::min(std::max<size_t>(due, 1), total);
    due = grantChecks(due, announcesChildren(window) ? BROWSER_CHECK_COST : 1.0);
    // A tick's share that goes past the end of a round goes on into the
    // next: a round that began late (its checks held by the budget) would
    // otherwise end in a tick of its own with the few elements left, and
    // the elements checked just before would wait a tick longer than the
    // cycle for their next check.
    std::vector<Check> checks;
    checks.reserve(due);
    while (due > 0) {
        if (memo.checkCursor >= memo.containers.size() && !startRound()) break;
        bool identityRound = memo.checkRound % IDENTITY_ROUND_EVERY == 0 && !listsFailedChecks(app);
        size_t take = std::min(due, memo.containers.size() - memo.checkCursor);
        for (size_t k = 0; k < take; ++k) {
            Accessible* a = memo.containers[memo.checkCursor + k].get();
            if (gone(a) || vanished(a) || !a->children) continue;
            checks.push_back({a, identityRound && a->children->len <= IDENTITY_LIST_MAX});
        }
        memo.checkCursor += take;
        due -= take;
    }
    applyChecks(checks, sendChecks(checks), memo);
}

}  // namespace atspi
}  // namespace voxtrail
