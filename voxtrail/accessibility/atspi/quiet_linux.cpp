// Whether a request may cross the bus to an element now, and what a request
// that timed out says of its application, its element or its question. The
// state here is this file's: the applications left alone, and per
// application the questions that timed out for two of its elements; the
// element's own part is its memo's QuietMemo.
#include "voxtrail/accessibility/atspi/quiet_linux.h"

#include <dbus/dbus.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>

#include "voxtrail/accessibility/atspi/ax_linux.h"
#include "voxtrail/accessibility/atspi/calls_linux.h"
#include "voxtrail/accessibility/atspi/memo_linux.h"

namespace voxtrail {
namespace atspi {
namespace {

// The longest an application that keeps timing out is left alone before it
// is asked again.
constexpr gint64 QUIET_LIMIT_US = 8 * G_USEC_PER_SEC;
// The longest a single element is left alone while its application answers
// others: an element whose request keeps timing out then (a method its
// bridge never answers) is asked again once a minute, so that a window with
// many such elements spends a small share of its ticks on them.
constexpr gint64 ELEMENT_QUIET_LIMIT_US = 60 * G_USEC_PER_SEC;
// How long the application is given to answer a question to its own root
// after another request timed out (answersAtOnce): a main loop that runs
// answers in a few milliseconds even on a busy machine.
constexpr int PROBE_TIMEOUT_MS = 250;

// A span of quiet: nothing crosses the bus until `until`, and the next
// timeout doubles `spanUs`.
struct Quiet {
    gint64 until = 0;
    gint64 spanUs = 0;
};

// The applications left alone after a timeout.
std::unordered_map<Application*, Quiet>& quietApplications() {
    static std::unordered_map<Application*, Quiet> quiet;
    return quiet;
}

// Per application and question: a question that timed out for two of its
// elements while the application answered others at once is left alone for
// all of its elements (a bridge that answers a method late answers it late
// everywhere), as QuietMemo::questions for one.
struct QuietQuestion {
    Quiet quiet;
    Accessible* lastElement = nullptr;
    gint64 lastAtUs = 0;
};
std::map<std::pair<Application*, std::string>, QuietQuestion>& quietQuestions() {
    static std::map<std::pair<Application*, std::string>, QuietQuestion> questions;
    return questions;
}

}  // namespace

bool mayCall(Accessible* accessible) {
    if (gone(accessible) || !addressable(accessible)) return false;
    if (vanished(accessible)) return false;
    if (const QuietMemo* memo = existingQuietMemo(accessible);
        memo && memo->until && g_get_monotonic_time() < memo->until)
        return false;
    auto& quiet = quietApplications();
    auto it = quiet.find(accessible->app);
    return it == quiet.end() || g_get_monotonic_time() >= it->second.until;
}

bool applicationQuiet(Accessible* accessible) {
    if (!accessible) return false;
    auto& quiet = quietApplications();
    auto it = quiet.find(accessible->app);
    return it != quiet.end() && g_get_monotonic_time() < it->second.until;
}

bool mayList(Accessible* accessible) {
    if (!mayCall(accessible)) return false;
    const QuietMemo* memo = existingQuietMemo(accessible);
    return !memo || !memo->listsUntil || g_get_monotonic_time() >= memo->listsUntil;
}

bool listsEverQuiet(Accessible* accessible) {
    const QuietMemo* memo = existingQuietMemo(accessible);
    return memo && memo->listsSpanUs > 0;
}

void noteListAnswered(Accessible* accessible) {
    if (QuietMemo* memo = existingQuietMemo(accessible)) {
        memo->listsSpanUs = 0;
        memo->listsUntil = 0;
    }
}

bool mayRead(Accessible* accessible, Cache flag) {
    return testCache(accessible, flag) || mayCall(accessible);
}

namespace {

// Whether the element's application answers a question to its own root
// element at once. A request that timed out while the application still
// answers was the fault of that element alone (a method its bridge never
// answers, an answer too large to come in time), and only that element is
// left alone; an application whose main loop is stuck answers nothing, and
// all of it is left alone. An answer that is an error still shows a loop
// that runs.
bool answersAtOnce(Accessible* accessible) {
    Accessible* object = accessible;
    Application* app = object->app;
    if (!app || !app->bus || !addressable(accessible) || std::strcmp(object->path, ROOT_PATH) == 0)
        return false;
    DBusMessage* question =
        propertyQuestion(app->bus_name, ROOT_PATH, "org.a11y.atspi.Accessible", "ChildCount");
    if (!question) return false;
    DBusError error;
    dbus_error_init(&error);
    DBusMessage* reply =
        dbus_connection_send_with_reply_and_block(app->bus, question, PROBE_TIMEOUT_MS, &error);
    dbus_message_unref(question);
    bool answered = reply != nullptr;
    if (reply) dbus_message_unref(reply);
    if (dbus_error_is_set(&error)) {
        answered = !dbus_error_has_name(&error, DBUS_ERROR_NO_REPLY) &&
                   !dbus_error_has_name(&error, DBUS_ERROR_TIMEOUT) &&
                   !dbus_error_has_name(&error, DBUS_ERROR_DISCONNECTED) &&
                   !dbus_error_has_name(&error, DBUS_ERROR_NAME_HAS_NO_OWNER) &&
                   !dbus_error_has_name(&error, DBUS_ERROR_SERVICE_UNKNOWN);
        dbus_error_free(&error);
    }
    return answered;
}

// Doubles a span of quiet, from twice the timeout up to QUIET_LIMIT_US.
void lengthen(gint64& spanUs, gint64& until, gint64 timeoutUs, gint64 now, gint64 limitUs) {
    spanUs = std::clamp(spanUs * 2, 2 * timeoutUs, std::max(limitUs, 2 * timeoutUs));
    until = now + spanUs;
}

}  // namespace

bool questionQuiet(Accessible* accessible, const char* question) {
    if (!question) return false;
    gint64 now = g_get_monotonic_time();
    auto& shared = quietQuestions();
    if (auto it = shared.find({accessible->app, question});
        it != shared.end() && now < it->second.quiet.until)
        return true;
    const QuietMemo* memo = existingQuietMemo(accessible);
    if (!memo) return false;
    for (const QuietMemo::Question& q : memo->questions)
        if (q.question == question) return now < q.until;
    return false;
}

void noteRequest(Accessible* accessible, GError*& error, gint64 startUs, int timeoutMs, bool list,
                 const char* question) {
    gint64 now = g_get_monotonic_time();
    gint64 timeoutUs = gint64{timeoutMs} * 1000;
    // A wait measured in whole milliseconds may give up a little early.
    bool timedOut = now - startUs >= timeoutUs * 9 / 10;
    if (!error && (timedOut || gone(accessible))) setNoAnswer(error);
    Application* app = accessible->app;
    auto& quiet = quietApplications();
    if (timedOut && !gone(accessible) && answersAtOnce(accessible)) {
        QuietMemo& memo = quietMemo(accessible);
        if (list) {
            lengthen(memo.listsSpanUs, memo.listsUntil, timeoutUs, g_get_monotonic_time(),
                     ELEMENT_QUIET_LIMIT_US);
        } else if (question) {
            // A few questions at most: an element is asked about a dozen.
            constexpr size_t MAX_QUIET_QUESTIONS = 16;
            auto& questions = memo.questions;
            auto it =
                std::find_if(questions.begin(), questions.end(),
                             [&](const QuietMemo::Question& q) { return q.question == question; });
            if (it == questions.end() && questions.size() < MAX_QUIET_QUESTIONS)
                it = questions.insert(questions.end(), {question, 0, 0});
            if (it != questions.end())
                lengthen(it->spanUs, it->until, timeoutUs, g_get_monotonic_time(),
                         ELEMENT_QUIET_LIMIT_US);
            QuietQuestion& shared = quietQuestions()[{app, question}];
            gint64 at = g_get_monotonic_time();
            if (shared.lastElement && shared.lastElement != accessible &&
                at - shared.lastAtUs < ELEMENT_QUIET_LIMIT_US)
                lengthen(shared.quiet.spanUs, shared.quiet.until, timeoutUs, at,
                         ELEMENT_QUIET_LIMIT_US);
            // Only compared, never followed: the element may be gone by the
            // next timeout.
            shared.lastElement = accessible;
            shared.lastAtUs = at;
        } else
            lengthen(memo.spanUs, memo.until, timeoutUs, g_get_monotonic_time(),
                     ELEMENT_QUIET_LIMIT_US);
    } else if (timedOut) {
        Quiet& q = quiet[app];
        lengthen(q.spanUs, q.until, timeoutUs, now, QUIET_LIMIT_US);
    } else if (!error) {
        // Only a success once the quiet time is over ends it.
        auto it = quiet.find(app);
        if (it != quiet.end() && now >= it->second.until) quiet.erase(it);
    }
}

}  // namespace atspi
}  // namespace voxtrail
