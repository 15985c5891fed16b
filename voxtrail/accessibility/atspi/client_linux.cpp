// The records of applications and elements, the connection to the
// accessibility bus and the bulk cache.
//
// One private connection to the accessibility bus carries every request;
// applications are reached through the bus, never on connections of their
// own. Nothing is read from it but at a wait for an answer (calls_linux.cpp)
// and at the start of each tick (pump), and what is read is taken in order:
// answers by serial, the bulk cache's answer by its handler, signals into
// the queue of events_linux.cpp.
//
// An element's record is made only from a name and a path that libdbus
// accepts (the readers of answers_linux.h check both), so a request to it
// can always be built. Each application's table is bounded (MAX_OBJECTS),
// as is the number of applications (MAX_APPLICATIONS), whatever names the
// programs on the bus put into their answers and events.
#include "voxtrail/accessibility/atspi/client_linux.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "voxtrail/accessibility/atspi/calls_linux.h"
#include "voxtrail/accessibility/atspi/children_linux.h"
#include "voxtrail/accessibility/atspi/fresh_linux.h"
#include "voxtrail/accessibility/atspi/stamps_linux.h"

namespace voxtrail {
namespace atspi {
namespace {

// At most this many applications are recorded: the desktop has tens, and
// every other name comes from what some program put into an answer.
constexpr size_t MAX_APPLICATIONS = 1024;
// At most this many elements of one application are recorded at once; past
// it the elements out of the cached tree are dropped (forgetUnreachable),
// and while that leaves it full no new one is made. The largest windows
// read here (a tree view of 20,000 rows, a page of 10,000 elements) stay far
// below it.
constexpr guint MAX_OBJECTS = 150000;
// At most this many items of one bulk cache are taken.
constexpr size_t MAX_ITEMS = 200000;
// How long the bulk cache's answer is waited for: an application that is
// busy sending megabytes may take seconds, and whatever it answers later is
// still taken at a later tick.
constexpr gint64 ITEMS_PATIENCE_US = 60 * G_USEC_PER_SEC;
// At most this many reads of the connection at a tick's start, each of up
// to a few kilobytes, so that a flood of signals cannot hold the tick.
constexpr int MAX_READS_PER_PUMP = 2000;
// libdbus stops reading from the bus while this much has been read and not
// yet dispatched.
constexpr long MAX_RECEIVED_BYTES = 64L * 1024 * 1024;
constexpr const char* CACHE_PATH = "/org/a11y/atspi/cache";
constexpr const char* CACHE_INTERFACE = "org.a11y.atspi.Cache";

// The protocol's interfaces, by their bits in Accessible::interfaces.
constexpr const char* INTERFACES[] = {"Accessible", "Action",   "Application",  "Collection",
                                      "Component",  "Document", "EditableText", "Hyperlink",
                                      "Hypertext",  "Image",    "Selection",    "Table",
                                      "TableCell",  "Text",     "Value"};
constexpr const char* INTERFACE_PREFIX = "org.a11y.atspi.";

struct Client {
    DBusConnection* bus = nullptr;
    bool tried = false;
    std::unordered_map<std::string, Application*> applications;
};

Client& client() {
    static Client c;
    return c;
}

void unrefEntry(gpointer entry) { unref(static_cast<Accessible*>(entry)); }

void destroy(Accessible* a) {
    if (a->memo) destroyMemo(a->memo);
    a->memo = nullptr;
    g_ptr_array_unref(a->children);
    unref(a->accessible_parent);
    g_free(a->path);
    g_free(a->name);
    g_free(a->description);
    delete a;
}

Application* applicationFor(const char* busName, bool make) {
    Client& c = client();
    auto it = c.applications.find(busName);
    if (it != c.applications.end()) return it->second;
    if (!make || c.applications.size() >= MAX_APPLICATIONS || !c.bus) return nullptr;
    auto* app = new Application();
    app->bus_name = g_strdup(busName);
    app->bus = c.bus;
    app->hash = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, unrefEntry);
    c.applications.emplace(busName, app);
    return app;
}

Accessible* lookUp(const char* busName, const char* path, bool make) {
    if (!busName || !path || std::strcmp(path, NULL_PATH) == 0 ||
        !dbus_validate_bus_name(busName, nullptr) || !dbus_validate_path(path, nullptr))
        return nullptr;
    Application* app = applicationFor(busName, make);
    if (!app) return nullptr;
    if (auto* known = static_cast<Accessible*>(g_hash_table_lookup(app->hash, path)))
        return ref(known);
    if (!make) return nullptr;
    if (g_hash_table_size(app->hash) >= MAX_OBJECTS) {
        // Swept once for each time it fills, not for every element named
        // while it stays full.
        if (app->sweptFullAt != g_hash_table_size(app->hash)) {
            forgetUnreachable(app);
            app->sweptFullAt = g_hash_table_size(app->hash);
        }
        if (g_hash_table_size(app->hash) >= MAX_OBJECTS) return nullptr;
    }
    auto* a = new Accessible();
    a->app = app;
    a->path = g_strdup(path);
    a->children = g_ptr_array_new_with_free_func(unrefEntry);
    g_hash_table_insert(app->hash, g_strdup(path), a);
    if (std::strcmp(path, ROOT_PATH) == 0) app->root = a;
    return ref(a);
}

// Takes one item of the bulk cache. The answer to GetItems may come after
// the elements were read otherwise, so it fills only what is not cached
// yet; an AddAccessible signal says what is true now and replaces it. The
// bulk cache places each element at the index it reports in its parent
// (see listTakesPlaces, children_linux.cpp), unless the parent's own list
// was taken meanwhile.
void takeItem(Application* app, const CacheItem& item, bool replace) {
    if (std::strcmp(item.self.busName, app->bus_name) != 0) return;
    HeldAccessible self(refAccessible(item.self.busName, item.self.path));
    if (!self) return;
    Accessible* a = self.get();
    auto wanted = [&](Cache flag) { return replace || !(a->cached_properties & flag); };
    HeldAccessible parent(item.parent ? refAccessible(item.parent->busName, item.parent->path)
                                      : nullptr);
    if (wanted(CACHE_PARENT)) {
        setParent(a, parent.get());
        addCache(a, CACHE_PARENT);
    }
    if (!item.listsChildren) {
        Accessible* p = parent.get();
        if (item.index >= 0 && p && p->app == app && !p->listedByParent &&
            size_t(item.index) < MAX_KEPT_CHILDREN)
            placeChild(p, size_t(item.index), a);
        if (item.childCount >= 0 && size_t(item.childCount) <= MAX_KEPT_CHILDREN &&
            !a->listedByParent && wanted(CACHE_CHILDREN)) {
            g_ptr_array_set_size(a->children, guint(item.childCount));
            addCache(a, CACHE_CHILDREN);
        }
    } else if (!a->listedByParent && wanted(CACHE_CHILDREN) &&
               item.children.size() <= MAX_KEPT_CHILDREN) {
        g_ptr_array_set_size(a->children, 0);
        for (const NamedElement& named : item.children)
            if (std::strcmp(named.busName, app->bus_name) == 0)
                if (Accessible* child = refAccessible(named.busName, named.path))
                    g_ptr_array_add(a->children, child);
        addCache(a, CACHE_CHILDREN);
    }
    if (wanted(CACHE_INTERFACES)) {
        a->interfaces = 0;
        for (const char* name : item.interfaces) {
            if (std::strncmp(name, INTERFACE_PREFIX, std::strlen(INTERFACE_PREFIX)) != 0) continue;
            for (size_t bit = 0; bit < std::size(INTERFACES); ++bit)
                if (std::strcmp(name + std::strlen(INTERFACE_PREFIX), INTERFACES[bit]) == 0)
                    a->interfaces |= 1u << bit;
        }
        addCache(a, CACHE_INTERFACES);
    }
    if (wanted(CACHE_NAME)) {
        setText(a->name, item.name);
        addCache(a, CACHE_NAME);
    }
    if (wanted(CACHE_ROLE)) {
        a->role = Role(item.role);
        addCache(a, CACHE_ROLE);
    }
    if (wanted(CACHE_DESCRIPTION)) {
        setText(a->description, item.description);
        addCache(a, CACHE_DESCRIPTION);
    }
    if (wanted(CACHE_STATES)) takeStates(a, item.states);
    noteActivity();
}

void takeItems(Application* app, DBusMessage* reply) {
    if (dbus_message_get_type(reply) != DBUS_MESSAGE_TYPE_METHOD_RETURN) return;
    cacheItemsIn(
        reply, [&](const CacheItem& item) { takeItem(app, item, false); }, MAX_ITEMS);
}

// Keeps the signals that events_linux.cpp takes at the next tick: events,
// the bulk cache's own signals, and departures from the bus, which end
// what may cross the bus to an application only then, so that a dump that
// its application leaves still writes what was cached.
DBusHandlerResult onSignal(DBusConnection*, DBusMessage* message, void*) {
    if (dbus_message_get_type(message) != DBUS_MESSAGE_TYPE_SIGNAL)
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    if (dbus_message_is_signal(message, DBUS_INTERFACE_DBUS, "NameOwnerChanged")) {
        if (dbus_message_has_sender(message, DBUS_SERVICE_DBUS)) queueSignal(message);
        // The registry's own filter wants it too.
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    const char* interfaceName = dbus_message_get_interface(message);
    if (interfaceName && (std::strcmp(interfaceName, CACHE_INTERFACE) == 0 ||
                          std::strncmp(interfaceName, "org.a11y.atspi.Event.", 21) == 0)) {
        queueSignal(message);
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

}  // namespace

bool stateSetContains(const std::unique_ptr<StateSet>& set, int state) {
    return set && state >= 0 && state < 64 && (set->states & (uint64_t(1) << state));
}

bool gone(Accessible* accessible) {
    Application* app = accessible->app;
    return !app || !app->bus;
}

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

Accessible* ref(Accessible* accessible) {
    if (accessible) ++accessible->refCount;
    return accessible;
}

void unref(Accessible* accessible) {
    // Freeing an element lets go of its children and its parent, which may
    // free them in turn: done in a loop, not a recursion, so that a chain of
    // any depth is freed.
    static std::vector<Accessible*> dying;
    static bool freeing = false;
    if (!accessible || --accessible->refCount > 0) return;
    dying.push_back(accessible);
    if (freeing) return;
    freeing = true;
    while (!dying.empty()) {
        Accessible* a = dying.back();
        dying.pop_back();
        destroy(a);
    }
    freeing = false;
}

Accessible* refAccessible(const char* busName, const char* path) {
    return lookUp(busName, path, true);
}

Accessible* findAccessible(const char* busName, const char* path) {
    return lookUp(busName, path, false);
}

void addCache(Accessible* accessible, Cache flag) { accessible->cached_properties |= flag; }

bool testCache(Accessible* accessible, Cache flag) {
    if (!accessible || !(accessible->cached_properties & flag)) return false;
    return !stateSetContains(accessible->states, STATE_TRANSIENT);
}

void setText(char*& field, const char* text) {
    g_free(field);
    field = g_strdup(text ? text : "");
}

void setParent(Accessible* child, Accessible* parent) {
    if (child->accessible_parent == parent) return;
    Accessible* before = child->accessible_parent;
    child->accessible_parent = ref(parent);
    unref(before);
}

void takeStates(Accessible* accessible, uint64_t states) {
    if (!accessible->states) accessible->states = std::make_unique<StateSet>();
    accessible->states->states = states;
    addCache(accessible, CACHE_STATES);
}

bool takeInterfaces(Accessible* accessible, DBusMessage* reply) {
    uint32_t bits = 0;
    bool listed = textsIn(reply, [&](const char* name) {
        if (std::strncmp(name, INTERFACE_PREFIX, std::strlen(INTERFACE_PREFIX)) != 0) return;
        for (size_t bit = 0; bit < std::size(INTERFACES); ++bit)
            if (std::strcmp(name + std::strlen(INTERFACE_PREFIX), INTERFACES[bit]) == 0)
                bits |= 1u << bit;
    });
    if (!listed) return false;
    accessible->interfaces = bits;
    addCache(accessible, CACHE_INTERFACES);
    return true;
}

bool interfaceListed(const Accessible* accessible, const char* interfaceName) {
    for (size_t bit = 0; bit < std::size(INTERFACES); ++bit)
        if (std::strcmp(interfaceName, INTERFACES[bit]) == 0)
            return accessible->interfaces & (1u << bit);
    return false;
}

void placeChild(Accessible* parent, size_t index, Accessible* child) {
    if (index >= parent->children->len) g_ptr_array_set_size(parent->children, guint(index + 1));
    gpointer& place = g_ptr_array_index(parent->children, index);
    if (place == child) return;
    Accessible* before = static_cast<Accessible*>(place);
    place = ref(child);
    unref(before);
}

bool connectBus() {
    Client& c = client();
    if (c.tried) return c.bus != nullptr;
    c.tried = true;
    const char* address = std::getenv("AT_SPI_BUS_ADDRESS");
    if (!address || !*address) return false;
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* bus = dbus_connection_open_private(address, &error);
    if (!bus) {
        dbus_error_free(&error);
        return false;
    }
    dbus_connection_set_exit_on_disconnect(bus, FALSE);
    if (!dbus_bus_register(bus, &error)) {
        dbus_error_free(&error);
        dbus_connection_close(bus);
        dbus_connection_unref(bus);
        return false;
    }
    dbus_connection_set_max_received_size(bus, MAX_RECEIVED_BYTES);
    if (!dbus_connection_add_filter(bus, onSignal, nullptr, nullptr)) {
        dbus_connection_close(bus);
        dbus_connection_unref(bus);
        return false;
    }
    c.bus = bus;
    return true;
}

DBusConnection* a11yBus() { return client().bus; }

void askItems(Application* app) {
    if (!app || app->itemsAsked || !app->bus) return;
    app->itemsAsked = true;
    // A bridge of the ATK toolkits takes a client into account only once it
    // asks for the application's own bus address: until then it sends no
    // events and has no bulk cache to give (a sandboxed application, which
    // never hears the registry's broadcasts, learns of voxtrail only so).
    // The address is not used: every request goes over the bus.
    if (DBusMessage* hello = dbus_message_new_method_call(
            app->bus_name, ROOT_PATH, "org.a11y.atspi.Application", "GetApplicationBusAddress")) {
        dbus_message_set_no_reply(hello, TRUE);
        dbus_connection_send(app->bus, hello, nullptr);
        dbus_message_unref(hello);
    }
    DBusMessage* question =
        dbus_message_new_method_call(app->bus_name, CACHE_PATH, CACHE_INTERFACE, "GetItems");
    if (!question) return;
    sendCallThen(
        app->bus, question, [app](DBusMessage* reply) { takeItems(app, reply); },
        g_get_monotonic_time() + ITEMS_PATIENCE_US);
    dbus_message_unref(question);
    dbus_connection_flush(app->bus);
}

void noteDeparture(DBusMessage* signal) {
    const char* name = nullptr;
    const char* oldOwner = nullptr;
    const char* newOwner = nullptr;
    if (dbus_message_get_args(signal, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &oldOwner,
                              DBUS_TYPE_STRING, &newOwner, DBUS_TYPE_INVALID) &&
        !*newOwner)
        if (Application* app = applicationFor(name, false)) app->bus = nullptr;
}

void takeAddedItem(const char* sender, const CacheItem& item) {
    if (Application* app = sender ? applicationFor(sender, false) : nullptr)
        takeItem(app, item, true);
}

void pump() {
    DBusConnection* bus = a11yBus();
    if (!bus) return;
    for (int i = 0; i < MAX_READS_PER_PUMP && dbus_connection_get_is_connected(bus); ++i) {
        dbus_connection_read_write(bus, 0);
        if (dbus_connection_get_dispatch_status(bus) != DBUS_DISPATCH_DATA_REMAINS) break;
        while (dbus_connection_get_dispatch_status(bus) == DBUS_DISPATCH_DATA_REMAINS)
            dbus_connection_dispatch(bus);
    }
    expireHandlers(g_get_monotonic_time());
    takeQueuedSignals();
}

DBusMessage* callAndWait(DBusMessage* message, int timeoutMs) {
    DBusConnection* bus = a11yBus();
    std::optional<dbus_uint32_t> serial = bus ? sendCall(bus, message) : std::nullopt;
    if (!serial) return nullptr;
    return awaitCall(bus, *serial, g_get_monotonic_time() + gint64(timeoutMs) * 1000);
}

}  // namespace atspi
}  // namespace voxtrail
