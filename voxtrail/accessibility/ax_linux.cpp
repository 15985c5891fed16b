// The accessibility seam over AT-SPI2 (libatspi). Applications are the
// children of the accessibility bus's desktop; elements are AtspiAccessible
// objects; the macOS attribute names that the callers ask for are mapped onto
// AT-SPI properties and interfaces as the README's "voxtrail on Linux" table
// shows.
//
// Speed: a watch tick reads every element of a window five times a second, so
// a read must not cross the bus in the steady state. libatspi's own cache
// (filled by one Cache.GetItems call per application and kept current by the
// events the application sends) serves name, role, description, states,
// interfaces and children. What it does not keep (the text of labels and
// fields, the number of a value, the accessible id, the object attributes)
// is remembered here per element, in the element's own GObject data, and
// forgotten on the events that announce a change of it; the listeners that
// ask applications to send those events are registered once, before the
// first application is touched. Every failed read is an absent value, never
// an empty one: libatspi answers a timed-out request with "", NULL or -1, so
// each call's GError is checked.
#include "voxtrail/accessibility/ax.h"

#include <atspi/atspi.h>
#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <unordered_map>

namespace voxtrail {

// An element handle: one reference to a libatspi object, or none for an
// application that could not be found (every read of it fails).
struct ElementImpl {
    AtspiAccessible* accessible = nullptr;
    bool application = false;
};

namespace {

constexpr int DEFAULT_TIMEOUT_MS = 500;
constexpr AtspiCache CACHE_MASK = ATSPI_CACHE_DEFAULT;
constexpr const char* MEMO_KEY = "voxtrail-memo";
constexpr const char* STATUS_INTERFACE = "org.a11y.Status";
constexpr const char* ENABLED_PROPERTY = "IsEnabled";
// The launcher is not the watched application: a slow answer from it must
// not read as a withdrawn permission.
constexpr int STATUS_TIMEOUT_MS = 2000;
constexpr int REGISTRY_NAME_TIMEOUT_MS = 2000;

// The events that keep libatspi's cache and the remembered values current.
constexpr std::array<const char*, 6> WATCHED_EVENTS = {
    "object:property-change", "object:children-changed", "object:state-changed",
    "object:text-changed",    "object:value-changed",    "object:attributes-changed"};

struct RoleName {
    AtspiRole role;
    const char* name;
};

// AT-SPI roles with an obvious macOS counterpart; every other role is given
// by its AT-SPI name.
constexpr RoleName MAC_ROLES[] = {
    {ATSPI_ROLE_FRAME, "AXWindow"},
    {ATSPI_ROLE_WINDOW, "AXWindow"},
    {ATSPI_ROLE_DIALOG, "AXWindow"},
    {ATSPI_ROLE_APPLICATION, "AXApplication"},
    {ATSPI_ROLE_LABEL, "AXStaticText"},
    {ATSPI_ROLE_STATIC, "AXStaticText"},
    {ATSPI_ROLE_CAPTION, "AXStaticText"},
    {ATSPI_ROLE_PUSH_BUTTON, "AXButton"},
    {ATSPI_ROLE_TOGGLE_BUTTON, "AXCheckBox"},
    {ATSPI_ROLE_CHECK_BOX, "AXCheckBox"},
    {ATSPI_ROLE_RADIO_BUTTON, "AXRadioButton"},
    {ATSPI_ROLE_FILLER, "AXGroup"},
    {ATSPI_ROLE_PANEL, "AXGroup"},
    {ATSPI_ROLE_SECTION, "AXGroup"},
    {ATSPI_ROLE_GROUPING, "AXGroup"},
    {ATSPI_ROLE_FORM, "AXGroup"},
    {ATSPI_ROLE_PARAGRAPH, "AXGroup"},
    {ATSPI_ROLE_LIST_ITEM, "AXGroup"},
    {ATSPI_ROLE_VIEWPORT, "AXGroup"},
    {ATSPI_ROLE_CANVAS, "AXGroup"},
    {ATSPI_ROLE_DRAWING_AREA, "AXGroup"},
    {ATSPI_ROLE_ENTRY, "AXTextField"},
    {ATSPI_ROLE_TEXT, "AXTextField"},
    {ATSPI_ROLE_PASSWORD_TEXT, "AXTextField"},
    {ATSPI_ROLE_DOCUMENT_TEXT, "AXTextArea"},
    {ATSPI_ROLE_SLIDER, "AXSlider"},
    {ATSPI_ROLE_DOCUMENT_WEB, "AXWebArea"},
    {ATSPI_ROLE_DOCUMENT_FRAME, "AXWebArea"},
    {ATSPI_ROLE_SCROLL_PANE, "AXScrollArea"},
    {ATSPI_ROLE_SCROLL_BAR, "AXScrollBar"},
    {ATSPI_ROLE_LIST, "AXList"},
    {ATSPI_ROLE_LIST_BOX, "AXList"},
    {ATSPI_ROLE_TABLE, "AXTable"},
    {ATSPI_ROLE_TREE_TABLE, "AXOutline"},
    {ATSPI_ROLE_TREE, "AXOutline"},
    {ATSPI_ROLE_TABLE_ROW, "AXRow"},
    {ATSPI_ROLE_TABLE_CELL, "AXCell"},
    {ATSPI_ROLE_MENU_BAR, "AXMenuBar"},
    {ATSPI_ROLE_MENU, "AXMenu"},
    {ATSPI_ROLE_POPUP_MENU, "AXMenu"},
    {ATSPI_ROLE_MENU_ITEM, "AXMenuItem"},
    {ATSPI_ROLE_CHECK_MENU_ITEM, "AXMenuItem"},
    {ATSPI_ROLE_RADIO_MENU_ITEM, "AXMenuItem"},
    {ATSPI_ROLE_COMBO_BOX, "AXComboBox"},
    {ATSPI_ROLE_IMAGE, "AXImage"},
    {ATSPI_ROLE_ICON, "AXImage"},
    {ATSPI_ROLE_LINK, "AXLink"},
    {ATSPI_ROLE_HEADING, "AXHeading"},
    {ATSPI_ROLE_PROGRESS_BAR, "AXProgressIndicator"},
    {ATSPI_ROLE_LEVEL_BAR, "AXLevelIndicator"},
    {ATSPI_ROLE_TOOL_BAR, "AXToolbar"},
    {ATSPI_ROLE_PAGE_TAB_LIST, "AXTabGroup"},
    {ATSPI_ROLE_PAGE_TAB, "AXRadioButton"},
    {ATSPI_ROLE_SPLIT_PANE, "AXSplitGroup"},
    {ATSPI_ROLE_SPIN_BUTTON, "AXIncrementor"},
    {ATSPI_ROLE_TOOL_TIP, "AXHelpTag"},
    {ATSPI_ROLE_DATE_EDITOR, "AXDateField"},
    {ATSPI_ROLE_COLOR_CHOOSER, "AXColorWell"},
    {ATSPI_ROLE_SEPARATOR, "AXSplitter"},
    {ATSPI_ROLE_PUSH_BUTTON_MENU, "AXMenuButton"},
};

// What is remembered of one element between reads. Each group is filled by a
// successful read and dropped by the event that announces its change.
struct Memo {
    bool identifierKnown = false;
    std::optional<std::string> identifier;
    bool attributesKnown = false;
    std::optional<std::string> domId;
    std::optional<std::string> domClass;
    bool valueKnown = false;
    std::optional<AxValue> value;
    bool roleTextKnown = false;
    AtspiRole roleTextFor = ATSPI_ROLE_INVALID;
    std::string roleName;
    std::string roleDescription;
    std::optional<int32_t> pid;
    // The extents read for AXPosition, handed to the AXSize read that follows
    // it so that one frame costs one request.
    std::optional<AtspiRect> pendingExtents;
};

// A request to an application that timed out makes every further request to
// it that would cross the bus give up at once for a while, so that one tick
// against an application whose main loop is blocked costs one timeout, not
// one per element.
struct Quiet {
    gint64 until = 0;
};

struct Backend {
    bool started = false;
    bool reachable = false;
    int timeoutMs = DEFAULT_TIMEOUT_MS;
    GQuark memoQuark = 0;
    AtspiEventListener* listener = nullptr;
    std::unordered_map<AtspiApplication*, Quiet> quiet;
};

Backend& backend() {
    static Backend b;
    return b;
}

bool environmentHasBus() {
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS"}) {
        const char* v = std::getenv(name);
        if (v && *v) return true;
    }
    return false;
}

bool sessionBusConfigured() {
    const char* v = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return v && *v;
}

// A GError is the only sign that a libatspi read failed; it is consumed here.
bool failed(GError*& error) {
    if (!error) return false;
    g_clear_error(&error);
    return true;
}

Memo& memoOf(AtspiAccessible* accessible) {
    auto* memo = static_cast<Memo*>(g_object_get_qdata(G_OBJECT(accessible), backend().memoQuark));
    if (!memo) {
        memo = new Memo();
        g_object_set_qdata_full(G_OBJECT(accessible), backend().memoQuark, memo,
                                [](gpointer p) { delete static_cast<Memo*>(p); });
    }
    return *memo;
}

Memo* existingMemo(AtspiAccessible* accessible) {
    if (!accessible || !backend().memoQuark) return nullptr;
    return static_cast<Memo*>(g_object_get_qdata(G_OBJECT(accessible), backend().memoQuark));
}

void onEvent(AtspiEvent* event, void*) {
    Memo* memo = existingMemo(event->source);
    if (!memo || !event->type) return;
    std::string_view type = event->type;
    if (type.starts_with("object:text-changed") || type.starts_with("object:value-changed") ||
        type.starts_with("object:property-change:accessible-name") ||
        type.starts_with("object:property-change:accessible-value")) {
        memo->valueKnown = false;
        memo->value.reset();
    } else if (type.starts_with("object:attributes-changed")) {
        memo->attributesKnown = false;
    } else if (type.starts_with("object:property-change:accessible-role")) {
        memo->roleTextKnown = false;
        memo->valueKnown = false;
    }
}

// Connects to the accessibility bus once. libatspi ends the process when a
// request is made after a failed connection, so nothing of it is used unless
// this succeeded.
bool ensureStarted() {
    Backend& b = backend();
    if (b.started) return b.reachable;
    b.started = true;
    if (!environmentHasBus()) return false;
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

bool busConnected() {
    DBusConnection* bus = atspi_get_a11y_bus();
    return bus && dbus_connection_get_is_connected(bus);
}

// The accessibility switch, read once and then kept current by the
// launcher's change signals, so that the check at every watch tick costs no
// request; losing the launcher forgets it.
struct Status {
    GDBusConnection* session = nullptr;
    std::optional<bool> enabled;
};

Status& status() {
    static Status s;
    return s;
}

void onStatusChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                     GVariant* parameters, gpointer) {
    Status& st = status();
    if (std::strcmp(signal, "NameOwnerChanged") == 0) {
        st.enabled.reset();
        return;
    }
    GVariant* changed = nullptr;
    const gchar** invalidated = nullptr;
    g_variant_get(parameters, "(&s@a{sv}^a&s)", nullptr, &changed, &invalidated);
    if (GVariant* v = g_variant_lookup_value(changed, ENABLED_PROPERTY, G_VARIANT_TYPE_BOOLEAN)) {
        st.enabled = g_variant_get_boolean(v);
        g_variant_unref(v);
    }
    for (const gchar** name = invalidated; name && *name; ++name)
        if (std::strcmp(*name, ENABLED_PROPERTY) == 0) st.enabled.reset();
    g_free(invalidated);
    g_variant_unref(changed);
}

GDBusConnection* sessionBus() {
    Status& st = status();
    if (st.session || !sessionBusConfigured()) return st.session;
    GError* error = nullptr;
    st.session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (failed(error) || !st.session) return nullptr;
    g_dbus_connection_signal_subscribe(st.session, "org.a11y.Bus", "org.freedesktop.DBus.Properties",
                                       "PropertiesChanged", "/org/a11y/bus", STATUS_INTERFACE,
                                       G_DBUS_SIGNAL_FLAGS_NONE, onStatusChanged, nullptr, nullptr);
    g_dbus_connection_signal_subscribe(st.session, "org.freedesktop.DBus", "org.freedesktop.DBus",
                                       "NameOwnerChanged", "/org/freedesktop/DBus", "org.a11y.Bus",
                                       G_DBUS_SIGNAL_FLAGS_NONE, onStatusChanged, nullptr, nullptr);
    return st.session;
}

std::optional<bool> readIsEnabled() {
    Status& st = status();
    GDBusConnection* session = sessionBus();
    if (!session) return std::nullopt;
    if (st.enabled) return st.enabled;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        session, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", STATUS_INTERFACE, ENABLED_PROPERTY), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, STATUS_TIMEOUT_MS, nullptr, &error);
    if (failed(error) || !reply) return std::nullopt;
    GVariant* boxed = nullptr;
    g_variant_get(reply, "(v)", &boxed);
    if (boxed && g_variant_is_of_type(boxed, G_VARIANT_TYPE_BOOLEAN)) st.enabled = g_variant_get_boolean(boxed);
    if (boxed) g_variant_unref(boxed);
    g_variant_unref(reply);
    return st.enabled;
}

void writeIsEnabled() {
    GDBusConnection* session = sessionBus();
    if (!session) return;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        session, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
        g_variant_new("(ssv)", STATUS_INTERFACE, ENABLED_PROPERTY, g_variant_new_boolean(TRUE)),
        nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, STATUS_TIMEOUT_MS, nullptr, &error);
    failed(error);
    if (reply) g_variant_unref(reply);
}

// ---------------------------------------------------------------------------
// Requests that may cross the bus.

bool gone(AtspiAccessible* accessible) {
    AtspiApplication* app = ATSPI_OBJECT(accessible)->app;
    return !app || !app->bus;
}

bool cached(AtspiAccessible* accessible, AtspiCache flag) {
    return _atspi_accessible_test_cache(accessible, flag);
}

// Whether a request that crosses the bus may be made to this element's
// application now.
bool mayCall(AtspiAccessible* accessible) {
    auto& quiet = backend().quiet;
    auto it = quiet.find(ATSPI_OBJECT(accessible)->app);
    if (it == quiet.end()) return true;
    if (g_get_monotonic_time() >= it->second.until) {
        quiet.erase(it);
        return true;
    }
    return false;
}

// Runs one request that crosses the bus and notes a timeout.
template <typename F>
auto remote(AtspiAccessible* accessible, GError*& error, F&& request, int timeoutMs = 0) {
    if (timeoutMs) atspi_set_timeout(timeoutMs, timeoutMs);
    gint64 start = g_get_monotonic_time();
    auto result = request();
    if (timeoutMs) atspi_set_timeout(backend().timeoutMs, backend().timeoutMs);
    if (error) {
        gint64 timeoutUs = gint64{timeoutMs ? timeoutMs : backend().timeoutMs} * 1000;
        gint64 now = g_get_monotonic_time();
        if (now - start >= timeoutUs * 9 / 10)
            backend().quiet[ATSPI_OBJECT(accessible)->app].until = now + 2 * timeoutUs;
    }
    return result;
}

// A property that libatspi caches: read from the cache, else over the bus
// when the application is not known to be stuck.
bool mayRead(AtspiAccessible* accessible, AtspiCache flag) {
    return cached(accessible, flag) || mayCall(accessible);
}

std::optional<AtspiRole> readRole(AtspiAccessible* accessible) {
    if (!mayRead(accessible, ATSPI_CACHE_ROLE)) return std::nullopt;
    GError* error = nullptr;
    AtspiRole role = remote(accessible, error, [&] { return atspi_accessible_get_role(accessible, &error); });
    if (failed(error)) return std::nullopt;
    return role;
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

std::optional<std::string> readName(AtspiAccessible* accessible) {
    if (!mayRead(accessible, ATSPI_CACHE_NAME)) return std::nullopt;
    GError* error = nullptr;
    gchar* text = remote(accessible, error, [&] { return atspi_accessible_get_name(accessible, &error); });
    return takeText(text, error);
}

std::optional<std::string> readDescription(AtspiAccessible* accessible) {
    if (!mayRead(accessible, ATSPI_CACHE_DESCRIPTION)) return std::nullopt;
    GError* error = nullptr;
    gchar* text =
        remote(accessible, error, [&] { return atspi_accessible_get_description(accessible, &error); });
    return takeText(text, error);
}

bool implements(AtspiAccessible* accessible, const char* interfaceName) {
    if (!mayRead(accessible, ATSPI_CACHE_INTERFACES)) return false;
    GArray* names = atspi_accessible_get_interfaces(accessible);
    if (!names) return false;
    bool found = false;
    for (guint i = 0; i < names->len && !found; ++i)
        found = std::strcmp(g_array_index(names, gchar*, i), interfaceName) == 0;
    for (guint i = 0; i < names->len; ++i) g_free(g_array_index(names, gchar*, i));
    g_array_free(names, TRUE);
    return found;
}

// The macOS role and the localized role name, remembered per role.
bool readRoleTexts(AtspiAccessible* accessible, AtspiRole role, Memo& memo) {
    if (memo.roleTextKnown && memo.roleTextFor == role) return true;
    std::string name;
    for (const RoleName& r : MAC_ROLES)
        if (r.role == role) name = r.name;
    if (name.empty()) {
        if (!mayCall(accessible)) return false;
        GError* error = nullptr;
        gchar* text =
            remote(accessible, error, [&] { return atspi_accessible_get_role_name(accessible, &error); });
        std::optional<std::string> roleName = takeText(text, error);
        if (!roleName) return false;
        name = *roleName;
    }
    if (!mayCall(accessible)) return false;
    GError* error = nullptr;
    gchar* text = remote(accessible, error,
                         [&] { return atspi_accessible_get_localized_role_name(accessible, &error); });
    std::optional<std::string> description = takeText(text, error);
    if (!description) return false;
    memo.roleName = std::move(name);
    memo.roleDescription = std::move(*description);
    memo.roleTextFor = role;
    memo.roleTextKnown = true;
    return true;
}

// The value of an element: the text of editable text and of static text,
// else the current number of the Value interface. Absent for the rest.
int32_t readValue(AtspiAccessible* accessible, std::optional<AxValue>& value) {
    Memo& memo = memoOf(accessible);
    if (memo.valueKnown) {
        value = memo.value;
        return value ? AX_SUCCESS : AX_NO_VALUE;
    }
    std::optional<AtspiRole> role = readRole(accessible);
    if (!role) return AX_FAILURE;
    bool staticText = false;
    for (const RoleName& r : MAC_ROLES)
        if (r.role == *role) staticText = std::strcmp(r.name, "AXStaticText") == 0;
    std::optional<AxValue> result;
    if (implements(accessible, "EditableText") || (staticText && implements(accessible, "Text"))) {
        if (!mayCall(accessible)) return AX_FAILURE;
        GError* error = nullptr;
        gchar* text = remote(accessible, error,
                             [&] { return atspi_text_get_text(ATSPI_TEXT(accessible), 0, -1, &error); });
        std::optional<std::string> got = takeText(text, error);
        if (!got) return AX_FAILURE;
        result = AxValue{std::move(*got)};
    } else if (implements(accessible, "Value")) {
        if (!mayCall(accessible)) return AX_FAILURE;
        GError* error = nullptr;
        double number = remote(accessible, error,
                               [&] { return atspi_value_get_current_value(ATSPI_VALUE(accessible), &error); });
        if (failed(error)) return AX_FAILURE;
        // A whole number is handed on as an integer, which is how the
        // platform's own number objects describe themselves.
        if (std::isfinite(number) && number == std::trunc(number) && std::fabs(number) < 9.0e15)
            result = AxValue{static_cast<int64_t>(number)};
        else
            result = AxValue{number};
    }
    memo.valueKnown = true;
    memo.value = result;
    value = std::move(result);
    return value ? AX_SUCCESS : AX_NO_VALUE;
}

int32_t readIdentifier(AtspiAccessible* accessible, std::optional<AxValue>& value) {
    Memo& memo = memoOf(accessible);
    if (!memo.identifierKnown) {
        if (!mayCall(accessible)) return AX_FAILURE;
        GError* error = nullptr;
        gchar* text = remote(accessible, error,
                             [&] { return atspi_accessible_get_accessible_id(accessible, &error); });
        std::optional<std::string> got = takeText(text, error);
        if (!got) return AX_FAILURE;
        memo.identifierKnown = true;
        if (!got->empty()) memo.identifier = std::move(*got);
    }
    if (!memo.identifier) return AX_NO_VALUE;
    value = AxValue{*memo.identifier};
    return AX_SUCCESS;
}

bool readAttributes(AtspiAccessible* accessible, Memo& memo) {
    if (memo.attributesKnown) return true;
    if (!mayCall(accessible)) return false;
    GError* error = nullptr;
    GHashTable* attributes =
        remote(accessible, error, [&] { return atspi_accessible_get_attributes(accessible, &error); });
    if (failed(error)) {
        if (attributes) g_hash_table_unref(attributes);
        return false;
    }
    memo.domId.reset();
    memo.domClass.reset();
    if (attributes) {
        if (auto* id = static_cast<const char*>(g_hash_table_lookup(attributes, "id"))) memo.domId = id;
        if (auto* cls = static_cast<const char*>(g_hash_table_lookup(attributes, "class"))) memo.domClass = cls;
        g_hash_table_unref(attributes);
    }
    memo.attributesKnown = true;
    return true;
}

AxList splitClasses(std::string_view text) {
    AxList classes;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && g_ascii_isspace(text[i])) ++i;
        size_t start = i;
        while (i < text.size() && !g_ascii_isspace(text[i])) ++i;
        if (i > start) classes.push_back(AxValue{std::string(text.substr(start, i - start))});
    }
    return classes;
}

Element wrap(AtspiAccessible* accessible, bool application) {
    // The handle takes over the reference it is given.
    return Element(new ElementImpl{accessible, application}, [](ElementImpl* e) {
        if (e->accessible) g_object_unref(e->accessible);
        delete e;
    });
}

int32_t readChildren(AtspiAccessible* accessible, std::optional<AxValue>& value) {
    if (!mayRead(accessible, ATSPI_CACHE_CHILDREN)) return AX_FAILURE;
    GError* error = nullptr;
    int count = remote(accessible, error, [&] { return atspi_accessible_get_child_count(accessible, &error); });
    if (failed(error) || count < 0) return AX_FAILURE;
    AxList children;
    children.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        if (!mayRead(accessible, ATSPI_CACHE_CHILDREN)) break;
        AtspiAccessible* child = remote(
            accessible, error, [&] { return atspi_accessible_get_child_at_index(accessible, i, &error); });
        if (failed(error) || !child) {
            if (child) g_object_unref(child);
            continue;
        }
        children.push_back(AxValue{wrap(child, false)});
    }
    value = AxValue{std::move(children)};
    return AX_SUCCESS;
}

std::optional<AtspiRect> readExtents(AtspiAccessible* accessible) {
    if (!implements(accessible, "Component") || !mayCall(accessible)) return std::nullopt;
    GError* error = nullptr;
    AtspiRect* rect = remote(accessible, error, [&] {
        return atspi_component_get_extents(ATSPI_COMPONENT(accessible), ATSPI_COORD_TYPE_SCREEN, &error);
    });
    if (failed(error) || !rect) {
        if (rect) g_free(rect);
        return std::nullopt;
    }
    AtspiRect result = *rect;
    g_free(rect);
    return result;
}

int32_t readAttribute(const ElementImpl& element, std::string_view name, std::optional<AxValue>& value) {
    AtspiAccessible* a = element.accessible;
    if (name == "AXRole") {
        std::optional<AtspiRole> role = readRole(a);
        if (!role || !readRoleTexts(a, *role, memoOf(a))) return AX_FAILURE;
        value = AxValue{memoOf(a).roleName};
        return AX_SUCCESS;
    }
    if (name == "AXRoleDescription") {
        std::optional<AtspiRole> role = readRole(a);
        if (!role || !readRoleTexts(a, *role, memoOf(a))) return AX_FAILURE;
        value = AxValue{memoOf(a).roleDescription};
        return AX_SUCCESS;
    }
    if (name == "AXTitle" || name == "AXDescription") {
        std::optional<std::string> text = name == "AXTitle" ? readName(a) : readDescription(a);
        if (!text) return AX_FAILURE;
        value = AxValue{std::move(*text)};
        return AX_SUCCESS;
    }
    if (name == "AXValue") return readValue(a, value);
    if (name == "AXSubrole" || name == "AXHelp") return AX_NO_VALUE;
    if (name == "AXIdentifier") return readIdentifier(a, value);
    if (name == "AXDOMIdentifier" || name == "AXDOMClassList") {
        Memo& memo = memoOf(a);
        if (!readAttributes(a, memo)) return AX_FAILURE;
        if (name == "AXDOMIdentifier") {
            if (!memo.domId) return AX_NO_VALUE;
            value = AxValue{*memo.domId};
        } else {
            if (!memo.domClass) return AX_NO_VALUE;
            value = AxValue{splitClasses(*memo.domClass)};
        }
        return AX_SUCCESS;
    }
    if (name == "AXChildren") return readChildren(a, value);
    if (name == "AXWindows") {
        if (!element.application) return AX_ATTRIBUTE_UNSUPPORTED;
        return readChildren(a, value);
    }
    if (name == "AXPosition" || name == "AXSize") {
        Memo& memo = memoOf(a);
        std::optional<AtspiRect> rect;
        if (name == "AXSize" && memo.pendingExtents) {
            rect = memo.pendingExtents;
        } else {
            if (!implements(a, "Component")) return AX_ATTRIBUTE_UNSUPPORTED;
            rect = readExtents(a);
        }
        memo.pendingExtents.reset();
        if (!rect) return AX_FAILURE;
        if (name == "AXPosition") {
            memo.pendingExtents = rect;
            value = AxValue{AxPoint{double(rect->x), double(rect->y)}};
        } else {
            value = AxValue{AxSize{double(rect->width), double(rect->height)}};
        }
        return AX_SUCCESS;
    }
    return AX_ATTRIBUTE_UNSUPPORTED;
}

bool readable(const Element& element) {
    if (!element || !element->accessible || !backend().reachable) return false;
    AtspiAccessible* a = element->accessible;
    if (gone(a)) return false;
    if (a->states && cached(a, ATSPI_CACHE_STATES) && atspi_state_set_contains(a->states, ATSPI_STATE_DEFUNCT))
        return false;
    return true;
}

std::optional<int32_t> processId(AtspiAccessible* app) {
    Memo& memo = memoOf(app);
    if (!memo.pid) {
        GError* error = nullptr;
        guint pid = atspi_accessible_get_process_id(app, &error);
        if (failed(error) || pid == 0 || pid > guint(std::numeric_limits<int32_t>::max())) return std::nullopt;
        memo.pid = int32_t(pid);
    }
    return memo.pid;
}

std::string executableName(int32_t pid) {
    std::array<char, 4096> path{};
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    ssize_t n = readlink(link.c_str(), path.data(), path.size() - 1);
    if (n <= 0) return {};
    std::string_view full(path.data(), size_t(n));
    size_t slash = full.rfind('/');
    return std::string(slash == std::string_view::npos ? full : full.substr(slash + 1));
}

// Calls `visit` with each application on the desktop, in the registry's
// order, until it returns true; that application is handed back with a
// reference.
template <typename F>
AtspiAccessible* findApplication(F&& visit) {
    if (!ensureStarted() || !busConnected()) return nullptr;
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (!desktop) return nullptr;
    GError* error = nullptr;
    int count = atspi_accessible_get_child_count(desktop, &error);
    AtspiAccessible* found = nullptr;
    if (!failed(error)) {
        for (int i = 0; i < count && !found; ++i) {
            AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, &error);
            if (failed(error) || !app) {
                if (app) g_object_unref(app);
                continue;
            }
            if (visit(app))
                found = app;
            else
                g_object_unref(app);
        }
    }
    g_object_unref(desktop);
    return found;
}

}  // namespace

bool axIsProcessTrusted() {
    // Without an address in the environment, libdbus would launch a new
    // session bus for the display; nothing is started then.
    if (!environmentHasBus()) return false;
    if (sessionBusConfigured() && readIsEnabled() != std::optional<bool>(true)) return false;
    return ensureStarted() && busConnected();
}

bool axIsProcessTrustedWithPrompt() {
    bool before = axIsProcessTrusted();
    writeIsEnabled();
    return before;
}

Element axCreateApplication(int32_t pid) {
    AtspiAccessible* app = findApplication([&](AtspiAccessible* candidate) {
        return processId(candidate) == std::optional<int32_t>(pid);
    });
    if (app) atspi_accessible_set_cache_mask(app, CACHE_MASK);
    return wrap(app, true);
}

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

int32_t axCopyAttributeValue(const Element& element, std::string_view name, std::optional<AxValue>& value) {
    value.reset();
    if (!readable(element)) return AX_FAILURE;
    int32_t code = readAttribute(*element, name, value);
    if (code != AX_SUCCESS) value.reset();
    return code;
}

int32_t axCopyMultipleAttributeValues(const Element& element, std::span<const std::string_view> names,
                                      std::optional<AxList>& values) {
    values.reset();
    if (!readable(element)) return AX_FAILURE;
    AxList answer;
    answer.reserve(names.size());
    for (std::string_view name : names) {
        std::optional<AxValue> value;
        int32_t code = readAttribute(*element, name, value);
        AxValue& slot = answer.emplace_back();
        if (code == AX_SUCCESS && value)
            slot = std::move(*value);
        else
            slot.data.emplace<AxErrorValue>(AxErrorValue{code == AX_SUCCESS ? AX_NO_VALUE : code});
    }
    values = std::move(answer);
    return AX_SUCCESS;
}

std::optional<int32_t> registryFirstPid(std::string_view bundleId) {
    std::optional<int32_t> pid;
    AtspiAccessible* app = findApplication([&](AtspiAccessible* candidate) {
        GError* error = nullptr;
        gchar* name = nullptr;
        // An application is asked for its name once (the cache keeps it
        // current), and an application that is busy at that moment must not
        // pass for one that is not running.
        if (mayRead(candidate, ATSPI_CACHE_NAME))
            name = remote(
                candidate, error, [&] { return atspi_accessible_get_name(candidate, &error); },
                std::max(backend().timeoutMs, REGISTRY_NAME_TIMEOUT_MS));
        std::optional<std::string> text = takeText(name, error);
        std::optional<int32_t> candidatePid = processId(candidate);
        if (!candidatePid) return false;
        if ((text && *text == bundleId) || executableName(*candidatePid) == bundleId) {
            pid = candidatePid;
            return true;
        }
        return false;
    });
    if (app) g_object_unref(app);
    return pid;
}

}  // namespace voxtrail
