// The accessibility seam over AT-SPI2 (libatspi): the connection to the
// accessibility bus, how a request that crosses the bus is made and judged,
// and the seam's operations. The accessibility switch and the permission
// are in trust_linux.cpp, children are read in children_linux.cpp. Applications are found
// in registry_linux.cpp, elements are read in read_linux.cpp, and what is
// remembered of them is kept current in fresh_linux.cpp.
//
// Every failed read is an absent value, never an empty one: libatspi answers
// a request that failed or timed out with "", NULL or -1, sometimes with a
// GError and sometimes without, so each request is judged by its GError, by
// how long it took, and by whether its application is still on the bus.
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

constexpr AtspiCache CACHE_MASK = ATSPI_CACHE_DEFAULT;
constexpr const char* MEMO_KEY = "voxtrail-memo";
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
constexpr const char* ROOT_PATH = "/org/a11y/atspi/accessible/root";

// The events that keep libatspi's cache and the remembered values current,
// and the new bounds of elements laid out again, which tell where GTK may
// have added or removed a child without saying so (checkMoved). GTK 3 sends
// bounds only while some client listens for them; GTK 4 always does.
//
// Property changes are listened for by name, only those of what is read
// (name, description, value, role) and of the parent link that libatspi's
// cache keeps. The ATK bridge turns every GObject property notification of
// an accessible object into a property change and sends it to the bus
// whenever any client listens for property changes as a whole: GTK 3 sets
// a "widget" and a "renderer" on each cell of a tree view that a client
// first asks for, so the first poll of a window with a large tree view made
// the application send two events to the bus for each of the 8,000 rows it
// read, and voxtrail take them in, for nothing (the first line came after
// 0.75 s instead of 0.56 s). The ATK bridge sends a change listened for by
// name, and those of the name, description, role and parent in any case,
// for libatspi's cache; a changed label still shows at the next tick in
// every toolkit.
constexpr std::array<const char*, 11> WATCHED_EVENTS = {
    "object:property-change:accessible-name",
    "object:property-change:accessible-description",
    "object:property-change:accessible-value",
    "object:property-change:accessible-role",
    "object:property-change:accessible-parent",
    "object:children-changed",
    "object:state-changed",
    "object:text-changed",
    "object:value-changed",
    "object:attributes-changed",
    "object:bounds-changed"};

}  // namespace

bool busConnected() {
    DBusConnection* bus = atspi_get_a11y_bus();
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

Memo& memoOf(AtspiAccessible* accessible) {
    auto* memo = static_cast<Memo*>(g_object_get_qdata(G_OBJECT(accessible), backend().memoQuark));
    if (!memo) {
        memo = new Memo();
        g_object_set_qdata_full(G_OBJECT(accessible), backend().memoQuark, memo, [](gpointer p) {
            auto* m = static_cast<Memo*>(p);
            forgetRows(*m);
            delete m;
        });
    }
    return *memo;
}

Memo* existingMemo(AtspiAccessible* accessible) {
    if (!accessible || !backend().memoQuark) return nullptr;
    return static_cast<Memo*>(g_object_get_qdata(G_OBJECT(accessible), backend().memoQuark));
}

// Connects to the accessibility bus once. libatspi ends the process when a
// request is made after a failed connection, so nothing of it is used unless
// this succeeded.
bool ensureStarted() {
    Backend& b = backend();
    if (b.started) return b.reachable;
    b.started = true;
    if (!environmentHasBus()) return false;
    routeForeignOutput();
    if (sessionBusConfigured()) adoptLauncherAddress();
    // libatspi warns whenever an application's bulk cache cannot be read:
    // one that has none (GTK 4, Qt 5) or one that is still starting. Its
    // elements are then read one by one, so the warning tells a user
    // nothing to act on.
    quietForeignLines("AT-SPI: Error in GetItems");
    // libatspi first tries an application's own socket, then the bus; a
    // sandboxed application's socket lies in the sandbox's private runtime
    // folder, so the first try fails every time, to no harm.
    quietForeignLines("AT-SPI: Unable to open bus connection");
    atspi_set_timeout(b.timeoutMs, b.timeoutMs);
    int rc = atspi_init();
    if (rc != 0 && rc != 1) return false;
    b.reachable = true;
    b.memoQuark = g_quark_from_static_string(MEMO_KEY);
    b.listener = atspi_event_listener_new(onEvent, nullptr, nullptr);
    for (const char* event : WATCHED_EVENTS) {
        GError* error = nullptr;
        atspi_event_listener_register(b.listener, event, &error);
        failed(error);
    }
    return true;
}

bool gone(AtspiAccessible* accessible) {
    AtspiApplication* app = ATSPI_OBJECT(accessible)->app;
    return !app || !app->bus;
}

bool cached(AtspiAccessible* accessible, AtspiCache flag) {
    return _atspi_accessible_test_cache(accessible, flag);
}

bool addressable(AtspiAccessible* accessible) {
    AtspiObject* object = ATSPI_OBJECT(accessible);
    // libdbus aborts the process when asked to make a message for a name or
    // path that is not valid, and both come from whatever the application,
    // or any other program on the bus, put into a list of children or an
    // event.
    return object->app && object->app->bus_name && object->path &&
           dbus_validate_bus_name(object->app->bus_name, nullptr) &&
           dbus_validate_path(object->path, nullptr);
}

bool mayCall(AtspiAccessible* accessible) {
    if (gone(accessible) || !addressable(accessible)) return false;
    if (Memo* memo = existingMemo(accessible);
        memo && (memo->vanished || (memo->quietUntil && g_get_monotonic_time() < memo->quietUntil)))
        return false;
    auto& quiet = backend().quiet;
    auto it = quiet.find(ATSPI_OBJECT(accessible)->app);
    return it == quiet.end() || g_get_monotonic_time() >= it->second.until;
}

bool applicationQuiet(AtspiAccessible* accessible) {
    if (!accessible) return false;
    auto& quiet = backend().quiet;
    auto it = quiet.find(ATSPI_OBJECT(accessible)->app);
    return it != quiet.end() && g_get_monotonic_time() < it->second.until;
}

bool mayList(AtspiAccessible* accessible) {
    if (!mayCall(accessible)) return false;
    const Memo* memo = existingMemo(accessible);
    return !memo || !memo->listsQuietUntil || g_get_monotonic_time() >= memo->listsQuietUntil;
}

void noteListAnswered(AtspiAccessible* accessible) {
    if (Memo* memo = existingMemo(accessible)) {
        memo->listsQuietSpanUs = 0;
        memo->listsQuietUntil = 0;
    }
}

bool mayRead(AtspiAccessible* accessible, AtspiCache flag) {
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
bool answersAtOnce(AtspiAccessible* accessible) {
    AtspiObject* object = ATSPI_OBJECT(accessible);
    AtspiApplication* app = object->app;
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

void noteRequest(AtspiAccessible* accessible, GError*& error, gint64 startUs, int timeoutMs,
                 bool list) {
    gint64 now = g_get_monotonic_time();
    gint64 timeoutUs = gint64{timeoutMs} * 1000;
    // libatspi measures its timeout in whole milliseconds and may give up
    // a little early.
    bool timedOut = now - startUs >= timeoutUs * 9 / 10;
    if (!error && (timedOut || gone(accessible))) setNoAnswer(error);
    AtspiApplication* app = ATSPI_OBJECT(accessible)->app;
    auto& quiet = backend().quiet;
    if (timedOut && !gone(accessible) && answersAtOnce(accessible)) {
        Memo& memo = memoOf(accessible);
        if (list)
            lengthen(memo.listsQuietSpanUs, memo.listsQuietUntil, timeoutUs, g_get_monotonic_time(),
                     ELEMENT_QUIET_LIMIT_US);
        else
            lengthen(memo.quietSpanUs, memo.quietUntil, timeoutUs, g_get_monotonic_time(),
                     ELEMENT_QUIET_LIMIT_US);
    } else if (timedOut) {
        Quiet& q = quiet[app];
        lengthen(q.spanUs, q.until, timeoutUs, now, QUIET_LIMIT_US);
    } else if (!error) {
        // Reads that libatspi answers from its cache come through here too;
        // only a success once the quiet time is over ends it.
        auto it = quiet.find(app);
        if (it != quiet.end() && now >= it->second.until) quiet.erase(it);
    }
}

namespace {

DBusMessage* callElementV(AtspiAccessible* accessible, std::string* errorName, bool list,
                          const char* interfaceName, const char* method, const char* signature,
                          int firstArgType, va_list args) {
    if (!(list ? mayList(accessible) : mayCall(accessible))) return nullptr;
    AtspiObject* object = ATSPI_OBJECT(accessible);
    DBusMessage* message =
        dbus_message_new_method_call(object->app->bus_name, object->path, interfaceName, method);
    if (!message) return nullptr;
    bool built = firstArgType == DBUS_TYPE_INVALID ||
                 dbus_message_append_args_valist(message, firstArgType, args);
    if (!built) {
        dbus_message_unref(message);
        return nullptr;
    }
    DBusError dbusError;
    dbus_error_init(&dbusError);
    int timeoutMs = backend().timeoutMs;
    gint64 start = g_get_monotonic_time();
    DBusMessage* reply =
        dbus_connection_send_with_reply_and_block(object->app->bus, message, timeoutMs, &dbusError);
    dbus_message_unref(message);
    GError* error = nullptr;
    if (dbus_error_is_set(&dbusError)) {
        // The application says the element no longer exists: nothing more
        // is asked of it, however long libatspi keeps its object.
        if (dbus_error_has_name(&dbusError, DBUS_ERROR_UNKNOWN_OBJECT)) noteVanished(accessible);
        if (errorName && dbusError.name) *errorName = dbusError.name;
        setNoAnswer(error);
        dbus_error_free(&dbusError);
    }
    noteRequest(accessible, error, start, timeoutMs, list);
    bool usable =
        !failed(error) && reply && std::strcmp(dbus_message_get_signature(reply), signature) == 0;
    if (!usable && reply) dbus_message_unref(reply);
    return usable ? reply : nullptr;
}

DBusMessage* callWithErrorName(AtspiAccessible* accessible, std::string* errorName, bool list,
                               const char* interfaceName, const char* method, const char* signature,
                               int firstArgType, ...) {
    va_list args;
    va_start(args, firstArgType);
    DBusMessage* reply = callElementV(accessible, errorName, list, interfaceName, method, signature,
                                      firstArgType, args);
    va_end(args);
    return reply;
}

}  // namespace

DBusMessage* callElement(AtspiAccessible* accessible, const char* interfaceName, const char* method,
                         const char* signature, int firstArgType, ...) {
    va_list args;
    va_start(args, firstArgType);
    bool list =
        std::strcmp(method, "GetChildren") == 0 || std::strcmp(method, "GetChildAtIndex") == 0;
    DBusMessage* reply = callElementV(accessible, nullptr, list, interfaceName, method, signature,
                                      firstArgType, args);
    va_end(args);
    return reply;
}

DBusMessage* elementProperty(AtspiAccessible* accessible, const char* interfaceName,
                             const char* property, const char* signature, std::string* errorName) {
    bool list = std::strcmp(property, "ChildCount") == 0;
    DBusMessage* reply = callWithErrorName(accessible, errorName, list, DBUS_INTERFACE_PROPERTIES,
                                           "Get", "v", DBUS_TYPE_STRING, &interfaceName,
                                           DBUS_TYPE_STRING, &property, DBUS_TYPE_INVALID);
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

Element wrap(AtspiAccessible* accessible, bool application) {
    // The handle takes over the reference it is given.
    return Element(new ElementImpl{accessible, application}, [](ElementImpl* e) {
        if (e->accessible) g_object_unref(e->accessible);
        if (e->parent) g_object_unref(e->parent);
        delete e;
    });
}

void forgetRows(Memo& memo) {
    for (AtspiAccessible* row : memo.rows)
        if (row) g_object_unref(row);
    memo.rows.clear();
}

Element wrapDeferred(AtspiAccessible* parent, int index) {
    Element element = wrap(nullptr, false);
    element->parent = ATSPI_ACCESSIBLE(g_object_ref(parent));
    element->index = index;
    return element;
}

bool resolveDeferred(ElementImpl& element) {
    if (element.accessible) return true;
    if (!element.parent) return false;
    std::vector<AtspiAccessible*>& rows = memoOf(element.parent).rows;
    size_t index = size_t(element.index);
    if (index < rows.size() && rows[index]) {
        element.accessible = ATSPI_ACCESSIBLE(g_object_ref(rows[index]));
    } else {
        element.accessible = requestChildAt(element.parent, element.index);
        if (element.accessible && index < rows.size())
            rows[index] = ATSPI_ACCESSIBLE(g_object_ref(element.accessible));
    }
    // One question per handle: a row that could not be had is not asked for
    // again by later reads of the same handle.
    g_object_unref(element.parent);
    element.parent = nullptr;
    return element.accessible != nullptr;
}

void prepareApplication(AtspiAccessible* app) { atspi_accessible_set_cache_mask(app, CACHE_MASK); }

}  // namespace atspi

using namespace atspi;

int32_t axSetMessagingTimeout(const Element& element, float seconds) {
    if (!element || !(seconds > 0)) return AX_FAILURE;
    backend().timeoutMs = int(std::lround(double(seconds) * 1000.0));
    // libatspi keeps one timeout for the whole process, and a longer one for
    // applications in their first seconds; both get the same value so that
    // a newly launched target is not waited for longer.
    if (backend().reachable) atspi_set_timeout(backend().timeoutMs, backend().timeoutMs);
    return AX_SUCCESS;
}

int32_t axSetAttributeValue(const Element& element, std::string_view name, const AxValue&) {
    if (!element) return AX_FAILURE;
    // AT-SPI applications expose their tree to any client on the bus; there
    // is nothing to switch on.
    if (name == "AXManualAccessibility") return AX_SUCCESS;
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

// libatspi keeps one object per element of an application (by its bus name
// and path) while anything holds it, so the object names the element. A row
// not yet asked of its parent has none.
std::optional<uintptr_t> axElementKey(const Element& element) {
    if (!element || !element->accessible) return std::nullopt;
    return reinterpret_cast<uintptr_t>(element->accessible);
}

}  // namespace voxtrail
