// The accessibility seam over AT-SPI2: the seam's operations, the element
// handles, the start of the connection and the request timeout. What each
// other file owns is said at its top, and in HACKING.md.
//
// Every failed read is an absent value, never an empty one: each request is
// judged by its answer (an error, another signature, none in time), by how
// long it took, and by whether its application is still on the bus
// (calls_linux.cpp, quiet_linux.cpp).
#include "voxtrail/accessibility/atspi/ax_linux.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "voxtrail/accessibility/atspi/children_linux.h"
#include "voxtrail/accessibility/atspi/memo_linux.h"
#include "voxtrail/accessibility/atspi/quiet_linux.h"
#include "voxtrail/accessibility/atspi/read_linux.h"
#include "voxtrail/accessibility/atspi/registry_linux.h"
#include "voxtrail/accessibility/atspi/trust_linux.h"
#include "voxtrail/system/stderr_linux.h"

namespace voxtrail {
namespace atspi {
namespace {

bool started = false;
bool reachable = false;
int timeoutMs = DEFAULT_TIMEOUT_MS;

}  // namespace

bool busConnected() {
    DBusConnection* bus = a11yBus();
    return bus && dbus_connection_get_is_connected(bus);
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

// Connects to the accessibility bus once; nothing crosses it unless this
// succeeded.
bool ensureStarted() {
    if (started) return reachable;
    started = true;
    if (!environmentHasBus()) return false;
    routeForeignOutput();
    if (sessionBusConfigured()) adoptLauncherAddress();
    if (!connectBus()) return false;
    reachable = true;
    listenForEvents();
    return true;
}

bool busReachable() { return reachable; }

int requestTimeoutMs() { return timeoutMs; }

int setRequestTimeoutMs(int ms) { return std::exchange(timeoutMs, ms); }

Element wrap(Accessible* accessible, bool application) {
    // The handle takes over the reference it is given.
    return Element(new ElementImpl{accessible, application}, [](ElementImpl* e) {
        if (e->accessible) unref(e->accessible);
        if (e->parent) unref(e->parent);
        delete e;
    });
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
    std::vector<Accessible*>& rows = childrenMemo(element.parent).rows;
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
    setRequestTimeoutMs(int(std::lround(double(seconds) * 1000.0)));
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
        unread = unread ||
                 (code != AX_SUCCESS && code != AX_NO_VALUE && code != AX_ATTRIBUTE_UNSUPPORTED);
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
