// The accessibility seam over AT-SPI2: how a request that crosses the bus is
// made and judged, and the seam's operations. The connection, the records of
// elements and the bulk cache are client_linux.cpp's, the events
// events_linux.cpp's. The accessibility switch and the permission
// are in trust_linux.cpp, children are read in children_linux.cpp. Applications are found
// in registry_linux.cpp, elements are read in read_linux.cpp, and what is
// remembered of them is kept current in fresh_linux.cpp.
//
// Every failed read is an absent value, never an empty one: each request is
// judged by its answer (an error, another signature, none in time), by how
// long it took, and by whether its application is still on the bus.
#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "voxtrail/accessibility/atspi/atspi_linux.h"
#include "voxtrail/system/stderr_linux.h"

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

}  // namespace

bool busConnected() {
    DBusConnection* bus = a11yBus();
    return bus && dbus_connection_get_is_connected(bus);
}

Backend& backend() {
    static Backend b;
    return b;
}

void setNoAnswer(GError*& error) {
    if (!error)
        g_set_error_literal(&error, g_quark_from_static_string("voxtrail-atspi"), 1, "no answer");
}

bool failed(GError*& error) {
    if (!error) return false;
    g_clear_error(&error);
    return true;
}

Memo& memoOf(Accessible* accessible) {
    if (!accessible->memo) accessible->memo = new Memo();
    return *accessible->memo;
}

Memo* existingMemo(Accessible* accessible) { return accessible ? accessible->memo : nullptr; }

void destroyMemo(Memo* memo) {
    forgetRows(*memo);
    delete memo;
}

// Connects to the accessibility bus once; nothing crosses it unless this
// succeeded.
bool ensureStarted() {
    Backend& b = backend();
    if (b.started) return b.reachable;
    b.started = true;
    if (!environmentHasBus()) return false;
    routeForeignOutput();
    if (sessionBusConfigured()) adoptLauncherAddress();
    if (!connectBus()) return false;
    b.reachable = true;
    listenForEvents();
    return true;
}

bool gone(Accessible* accessible) {
    Application* app = accessible->app;
    return !app || !app->bus;
}

bool cached(Accessible* accessible, Cache flag) { return testCache(accessible, flag); }

bool addressable(Accessible* accessible) {
    Accessible* object = accessible;
    // libdbus aborts the process when asked to make a message for a name or
    // path that is not valid, and both come from whatever the application,
    // or any other program on the bus, put into a list of children or an
    // event.
    return object->app && object->app->bus_name && object->path &&
           dbus_validate_bus_name(object->app->bus_name, nullptr) &&
           dbus_validate_path(object->path, nullptr);
}

bool mayCall(Accessible* accessible) {
    if (gone(accessible) || !addressable(accessible)) return false;
    if (Memo* memo = existingMemo(accessible);
        memo && (memo->vanished || (memo->quietUntil && g_get_monotonic_time() < memo->quietUntil)))
        return false;
    auto& quiet = backend().quiet;
    auto it = quiet.find(accessible->app);
    return it == quiet.end() || g_get_monotonic_time() >= it->second.until;
}

bool applicationQuiet(Accessible* accessible) {
    if (!accessible) return false;
    auto& quiet = backend().quiet;
    auto it = quiet.find(accessible->app);
    return it != quiet.end() && g_get_monotonic_time() < it->second.until;
}

bool mayList(Accessible* accessible) {
    if (!mayCall(accessible)) return false;
    const Memo* memo = existingMemo(accessible);
    return !memo || !memo->listsQuietUntil || g_get_monotonic_time() >= memo->listsQuietUntil;
}

void noteListAnswered(Accessible* accessible) {
    if (Memo* memo = existingMemo(accessible)) {
        memo->listsQuietSpanUs = 0;
        memo->listsQuietUntil = 0;
    }
}

bool mayRead(Accessible* accessible, Cache flag) {
    return cached(accessible, flag) || mayCall(accessible);
}

DBusMessage* propertyQuestion(const char* busName, const char* path, const char* interfaceName,
                              const char* property) {
    DBusMessage* question =
        dbus_message_new_method_call(busName, path, DBUS_INTERFACE_PROPERTIES, "Get");
    if (question && !dbus_message_append_args(question, DBUS_TYPE_STRING, &interfaceName,
                                              DBUS_TYPE_STRING, &property, DBUS_TYPE_INVALID)) {
        dbus_message_unref(question);
        question = nullptr;
    }
    return question;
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
    auto& shared = backend().quietQuestions;
    if (auto it = shared.find({accessible->app, question});
        it != shared.end() && now < it->second.quiet.until)
        return true;
    const Memo* memo = existingMemo(accessible);
    if (!memo) return false;
    for (const Memo::QuietQuestion& q : memo->quietQuestions)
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
    auto& quiet = backend().quiet;
    if (timedOut && !gone(accessible) && answersAtOnce(accessible)) {
        Memo& memo = memoOf(accessible);
        if (list) {
            lengthen(memo.listsQuietSpanUs, memo.listsQuietUntil, timeoutUs, g_get_monotonic_time(),
                     ELEMENT_QUIET_LIMIT_US);
        } else if (question) {
            // A few questions at most: an element is asked about a dozen.
            constexpr size_t MAX_QUIET_QUESTIONS = 16;
            auto& questions = memo.quietQuestions;
            auto it =
                std::find_if(questions.begin(), questions.end(),
                             [&](const Memo::QuietQuestion& q) { return q.question == question; });
            if (it == questions.end() && questions.size() < MAX_QUIET_QUESTIONS)
                it = questions.insert(questions.end(), {question, 0, 0});
            if (it != questions.end())
                lengthen(it->spanUs, it->until, timeoutUs, g_get_monotonic_time(),
                         ELEMENT_QUIET_LIMIT_US);
            Backend::QuietQuestion& shared = backend().quietQuestions[{app, question}];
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
            lengthen(memo.quietSpanUs, memo.quietUntil, timeoutUs, g_get_monotonic_time(),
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

namespace {

DBusMessage* callElementV(Accessible* accessible, std::string* errorName, bool list,
                          const char* question, const char* interfaceName, const char* method,
                          const char* signature, int firstArgType, va_list args) {
    if (!(list ? mayList(accessible) : mayCall(accessible)) || questionQuiet(accessible, question))
        return nullptr;
    Accessible* object = accessible;
    DBusMessage* message =
        dbus_message_new_method_call(object->app->bus_name, object->path, interfaceName, method);
    if (!message) return nullptr;
    bool built = firstArgType == DBUS_TYPE_INVALID ||
                 dbus_message_append_args_valist(message, firstArgType, args);
    if (!built) {
        dbus_message_unref(message);
        return nullptr;
    }
    int timeoutMs = backend().timeoutMs;
    gint64 start = g_get_monotonic_time();
    // Waiting reads the connection, so the bulk cache's answer is taken when
    // it comes before this one.
    DBusMessage* reply = callAndWait(message, timeoutMs);
    dbus_message_unref(message);
    GError* error = nullptr;
    if (!reply) {
        setNoAnswer(error);
    } else if (dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_ERROR) {
        const char* name = dbus_message_get_error_name(reply);
        // The application says the element no longer exists: nothing more
        // is asked of it, however long its record is kept.
        if (name && std::strcmp(name, DBUS_ERROR_UNKNOWN_OBJECT) == 0) noteVanished(accessible);
        if (errorName && name) *errorName = name;
        setNoAnswer(error);
    }
    noteRequest(accessible, error, start, timeoutMs, list, list ? nullptr : question);
    bool usable =
        !failed(error) && reply && std::strcmp(dbus_message_get_signature(reply), signature) == 0;
    if (!usable && reply) dbus_message_unref(reply);
    return usable ? reply : nullptr;
}

DBusMessage* callWithErrorName(Accessible* accessible, std::string* errorName, bool list,
                               const char* question, const char* interfaceName, const char* method,
                               const char* signature, int firstArgType, ...) {
    va_list args;
    va_start(args, firstArgType);
    DBusMessage* reply = callElementV(accessible, errorName, list, question, interfaceName, method,
                                      signature, firstArgType, args);
    va_end(args);
    return reply;
}

}  // namespace

DBusMessage* callElement(Accessible* accessible, const char* interfaceName, const char* method,
                         const char* signature, int firstArgType, ...) {
    va_list args;
    va_start(args, firstArgType);
    bool list =
        std::strcmp(method, "GetChildren") == 0 || std::strcmp(method, "GetChildAtIndex") == 0;
    DBusMessage* reply = callElementV(accessible, nullptr, list, method, interfaceName, method,
                                      signature, firstArgType, args);
    va_end(args);
    return reply;
}

DBusMessage* elementProperty(Accessible* accessible, const char* interfaceName,
                             const char* property, const char* signature, std::string* errorName) {
    bool list = std::strcmp(property, "ChildCount") == 0;
    DBusMessage* reply = callWithErrorName(
        accessible, errorName, list, property, DBUS_INTERFACE_PROPERTIES, "Get", "v",
        DBUS_TYPE_STRING, &interfaceName, DBUS_TYPE_STRING, &property, DBUS_TYPE_INVALID);
    if (!reply) return nullptr;
    if (!variantHolds(reply, signature)) {
        dbus_message_unref(reply);
        return nullptr;
    }
    return reply;
}

std::optional<std::string> takeReplyText(DBusMessage* reply) {
    std::optional<std::string> text = textIn(reply);
    if (reply) dbus_message_unref(reply);
    return text;
}

std::optional<std::string> takeText(gchar* text, GError*& error) {
    if (failed(error)) {
        g_free(text);
        return std::nullopt;
    }
    if (!text) return std::nullopt;
    std::string result(text);
    g_free(text);
    return result;
}

Element wrap(Accessible* accessible, bool application) {
    // The handle takes over the reference it is given.
    return Element(new ElementImpl{accessible, application}, [](ElementImpl* e) {
        if (e->accessible) unref(e->accessible);
        if (e->parent) unref(e->parent);
        delete e;
    });
}

void forgetRows(Memo& memo) {
    for (Accessible* row : memo.rows)
        if (row) unref(row);
    memo.rows.clear();
}

Element wrapDeferred(Accessible* parent, int index) {
    Element element = wrap(nullptr, false);
    element->parent = ref(parent);
    element->index = index;
    return element;
}

bool resolveDeferred(ElementImpl& element) {
    if (element.accessible) return true;
    if (!element.parent) return false;
    std::vector<Accessible*>& rows = memoOf(element.parent).rows;
    size_t index = size_t(element.index);
    if (index < rows.size() && rows[index]) {
        element.accessible = ref(rows[index]);
    } else {
        element.accessible = requestChildAt(element.parent, element.index);
        if (element.accessible && index < rows.size()) rows[index] = ref(element.accessible);
    }
    // One question per handle: a row that could not be had is not asked for
    // again by later reads of the same handle.
    unref(element.parent);
    element.parent = nullptr;
    return element.accessible != nullptr;
}

void prepareApplication(Accessible* app) {
    askItems(app->app);
    // Its departure from the bus is listened for from now on.
    if (app->app) connectionPresent(app->app->bus_name);
}

}  // namespace atspi

using namespace atspi;

int32_t axSetMessagingTimeout(const Element& element, float seconds) {
    if (!element || !(seconds > 0)) return AX_FAILURE;
    backend().timeoutMs = int(std::lround(double(seconds) * 1000.0));
    return AX_SUCCESS;
}

void axRefresh(const Element& app) {
    if (!app || !app->application || !readable(app)) return;
    refreshApplication(app->accessible);
}

int32_t axSetAttributeValue(const Element& element, std::string_view name, const AxValue&) {
    if (!element) return AX_FAILURE;
    // AT-SPI applications expose their tree to any client on the bus; there
    // is nothing to switch on.
    if (name == MANUAL_ACCESSIBILITY_ATTRIBUTE) return AX_SUCCESS;
    return AX_ATTRIBUTE_UNSUPPORTED;
}

int32_t axCopyAttributeValue(const Element& element, std::string_view name,
                             std::optional<AxValue>& value) {
    value.reset();
    if (!readable(element)) return AX_FAILURE;
    int32_t code = readAttribute(*element, name, value);
    if (code != AX_SUCCESS) value.reset();
    return code;
}

int32_t axCopyMultipleAttributeValues(const Element& element,
                                      std::span<const std::string_view> names,
                                      std::optional<AxList>& values) {
    values.reset();
    if (!readable(element)) return AX_FAILURE;
    AxList answer;
    answer.reserve(names.size());
    bool unread = false;
    bool got = false;
    for (std::string_view name : names) {
        std::optional<AxValue> value;
        int32_t code = readAttribute(*element, name, value);
        AxValue& slot = answer.emplace_back();
        got = got || (code == AX_SUCCESS && value);
        if (code == AX_SUCCESS && value)
            slot = std::move(*value);
        else
            slot.data.emplace<AxErrorValue>(AxErrorValue{code == AX_SUCCESS ? AX_NO_VALUE : code});
        unread = unread || (code != AX_SUCCESS && code != AX_NO_VALUE &&
                            code != AX_ATTRIBUTE_UNSUPPORTED);
    }
    values = std::move(answer);
    // An element of which nothing is known without its application, while
    // the whole application is left alone after a timeout, says that it
    // stopped answering; what libatspi's cache and the reads ahead hold is
    // still read until then.
    return unread && !got && applicationQuiet(element->accessible) ? AX_CANNOT_COMPLETE
                                                                   : AX_SUCCESS;
}

// The client keeps one record per element of an application (by its bus
// name and path) while anything holds it, so the record names the element. A row
// not yet asked of its parent has none.
std::optional<uintptr_t> axElementKey(const Element& element) {
    if (!element || !element->accessible) return std::nullopt;
    return reinterpret_cast<uintptr_t>(element->accessible);
}

}  // namespace voxtrail
