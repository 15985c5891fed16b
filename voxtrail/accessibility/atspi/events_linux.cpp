// The events: the match rules and registrations that make applications send
// the watched ones, the queue of signals read from the bus, and what each
// says to the cache before onEvent (fresh_linux.cpp) takes it.
//
// An event is a hint. It names an element by the sender's own bus name and
// the signal's path, which the bus and libdbus vouch for; whatever else it
// carries is read by the checked readers of answers_linux.h, and an element
// that it names in its value must be of the sender itself. The cache takes
// from it only what the bridges send for the cache (a name, description,
// role, parent, a child added or removed at an index, a state): an event
// says that an element is defunct, but not whether it is, so that state is
// never taken from an event; the element stays while its parent lists it,
// and a request to an element that is really gone is answered so.
//
// Signals are read wherever the connection is read (at every wait for an
// answer) but taken only at the start of a tick, in order, so that nothing
// changes the cache under a walk. The queue holds at most MAX_QUEUED
// signals and MAX_QUEUED_BYTES of their texts: past it, a signal is dropped
// and only the element it was about is kept, whose texts are read anew at
// the next tick.
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "voxtrail/accessibility/atspi/children_linux.h"
#include "voxtrail/accessibility/atspi/client_linux.h"
#include "voxtrail/accessibility/atspi/fresh_linux.h"
#include "voxtrail/accessibility/atspi/memo_linux.h"
#include "voxtrail/accessibility/atspi/read_linux.h"
#include "voxtrail/accessibility/atspi/stamps_linux.h"

namespace voxtrail {
namespace atspi {
namespace {

// The events that keep the cache and the remembered values current,
// and the new bounds of elements laid out again, which tell where GTK may
// have added or removed a child without saying so (checkMoved). GTK 3 sends
// bounds only while some client listens for them; GTK 4 always does.
//
// Property changes are listened for by name, only those of what is read
// (name, description, value, role) and of the parent link that the cache
// keeps. The ATK bridge turns every GObject property notification of
// an accessible object into a property change and sends it to the bus
// whenever any client listens for property changes as a whole: GTK 3 sets
// a "widget" and a "renderer" on each cell of a tree view that a client
// first asks for, so the first poll of a window with a large tree view made
// the application send two events to the bus for each of the 8,000 rows it
// read, and voxtrail take them in, for nothing (the first line came after
// 0.75 s instead of 0.56 s). The ATK bridge sends a change listened for by
// name, and those of the name, description, role and parent in any case,
// for the cache; a changed label still shows at the next tick in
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

// At most this many signals wait for the next tick: at 10,000 events a
// second and a tick every 200 ms, a fifth of it.
constexpr size_t MAX_QUEUED = 10000;
constexpr const char* OBJECT_EVENTS = "org.a11y.atspi.Event.Object";

// The protocol's names of the states, by number, as a state change names
// its state.
constexpr const char* STATE_NAMES[] = {"invalid",         "active",
                                       "armed",           "busy",
                                       "checked",         "collapsed",
                                       "defunct",         "editable",
                                       "enabled",         "expandable",
                                       "expanded",        "focusable",
                                       "focused",         "has-tooltip",
                                       "horizontal",      "iconified",
                                       "modal",           "multi-line",
                                       "multiselectable", "opaque",
                                       "pressed",         "resizable",
                                       "selectable",      "selected",
                                       "sensitive",       "showing",
                                       "single-line",     "stale",
                                       "transient",       "vertical",
                                       "visible",         "manages-descendants",
                                       "indeterminate",   "required",
                                       "truncated",       "animated",
                                       "invalid-entry",   "supports-autocompletion",
                                       "selectable-text", "is-default",
                                       "visited",         "checkable",
                                       "has-popup",       "read-only"};

// At most this many bytes of the signals' texts wait at once, and a signal
// whose texts are larger than MAX_SIGNAL_BYTES waits only as the element it
// is about: a peer can send events of megabytes each.
constexpr size_t MAX_QUEUED_BYTES = 16 << 20;
constexpr size_t MAX_SIGNAL_BYTES = 256 << 10;

// An element that a dropped signal was about, looked at again at the next
// tick.
struct Dropped {
    std::string sender;
    std::string path;
};

struct Queue {
    std::deque<DBusMessage*> signals;
    size_t bytes = 0;
    std::vector<Dropped> dropped;
    uint64_t lost = 0;
};

Queue& queue() {
    static Queue q;
    return q;
}

// The type of an event as the watched events name it: "object:", the
// signal's member with each capital after the first led by a hyphen and
// lowered ("ChildrenChanged" gives "children-changed"), and the kind.
std::string eventType(const char* member, const char* kind) {
    std::string type = "object:";
    for (const char* c = member; *c; ++c) {
        if (g_ascii_isupper(*c) && c != member) type += '-';
        type += g_ascii_tolower(*c);
    }
    if (*kind) {
        type += ':';
        type += kind;
    }
    return type;
}

bool watched(const std::string& type) {
    for (const char* event : WATCHED_EVENTS)
        if (type.starts_with(event)) return true;
    return false;
}

// The rule under which the bus sends an event: by its member, and by its
// kind where it names one ("object:property-change:accessible-name").
std::string ruleFor(std::string_view event) {
    std::string_view rest = event.substr(event.find(':') + 1);
    size_t colon = rest.find(':');
    std::string_view name = rest.substr(0, colon);
    std::string member;
    bool capital = true;
    for (char c : name) {
        if (c == '-') {
            capital = true;
            continue;
        }
        member += capital ? g_ascii_toupper(c) : c;
        capital = false;
    }
    std::string rule =
        std::string("type='signal',interface='") + OBJECT_EVENTS + "',member='" + member + "'";
    if (colon != std::string_view::npos)
        rule += ",arg0='" + std::string(rest.substr(colon + 1)) + "'";
    return rule;
}

void children(Accessible* source, const std::string& type, const EventPayload& payload,
              const char* sender) {
    if (!payload.element || std::strcmp(payload.element->busName, sender) != 0 ||
        !(source->cached_properties & CACHE_CHILDREN) ||
        stateSetContains(source->states, STATE_MANAGES_DESCENDANTS))
        return;
    GPtrArray* list = source->children;
    if (type.starts_with("object:children-changed:add")) {
        HeldAccessible child(refAccessible(payload.element->busName, payload.element->path));
        if (!child) return;
        for (guint i = 0; i < list->len; ++i)
            if (g_ptr_array_index(list, i) == child.get()) return;
        if (payload.detail1 >= 0 && guint(payload.detail1) <= list->len &&
            list->len < MAX_KEPT_CHILDREN) {
            g_ptr_array_insert(list, payload.detail1, ref(child.get()));
        } else {
            // A place that the list does not have: the list is read again.
            source->cached_properties &= ~CACHE_CHILDREN;
        }
    } else if (type.starts_with("object:children-changed:remove")) {
        HeldAccessible child(findAccessible(payload.element->busName, payload.element->path));
        if (child) g_ptr_array_remove(list, child.get());
    }
}

void property(Accessible* source, const std::string& type, const EventPayload& payload,
              const char* sender) {
    constexpr std::string_view PREFIX = "object:property-change:";
    std::string_view which = std::string_view(type).substr(PREFIX.size());
    if (which == "accessible-name" || which == "accessible-description") {
        char*& field = which == "accessible-name" ? source->name : source->description;
        Cache flag = which == "accessible-name" ? CACHE_NAME : CACHE_DESCRIPTION;
        if (payload.text) {
            setText(field, payload.text->c_str());
            addCache(source, flag);
        } else {
            source->cached_properties &= ~flag;
        }
    } else if (which == "accessible-role") {
        if (payload.number && *payload.number >= 0 && *payload.number <= G_MAXINT32) {
            source->role = Role(*payload.number);
            addCache(source, CACHE_ROLE);
        } else {
            source->cached_properties &= ~CACHE_ROLE;
        }
    } else if (which == "accessible-parent") {
        HeldAccessible parent(payload.element && std::strcmp(payload.element->busName, sender) == 0
                                  ? refAccessible(payload.element->busName, payload.element->path)
                                  : nullptr);
        if (parent) {
            setParent(source, parent.get());
            addCache(source, CACHE_PARENT);
        } else {
            source->cached_properties &= ~CACHE_PARENT;
        }
    }
}

void state(Accessible* source, const std::string& type, const EventPayload& payload) {
    if (!source->states) return;
    std::string_view name = std::string_view(type).substr(std::strlen("object:state-changed:"));
    for (size_t bit = 0; bit < std::size(STATE_NAMES); ++bit) {
        if (name != STATE_NAMES[bit]) continue;
        if (bit == STATE_DEFUNCT) return;
        uint64_t mask = uint64_t(1) << bit;
        source->states->states =
            payload.detail1 ? source->states->states | mask : source->states->states & ~mask;
        return;
    }
}

void takeEvent(DBusMessage* signal, const char* sender, const char* path) {
    const char* member = dbus_message_get_member(signal);
    if (!member || !dbus_message_has_interface(signal, OBJECT_EVENTS)) return;
    std::optional<EventPayload> payload = eventIn(signal);
    if (!payload) return;
    std::string type = eventType(member, payload->kind);
    if (!watched(type)) return;
    // An element that no answer named yet has nothing cached to correct, with
    // one exception: a document that finished loading is looked for in its
    // parent's list (fresh_linux.cpp).
    bool loaded = type.starts_with("object:state-changed:busy") && payload->detail1 == 0;
    HeldAccessible source(loaded ? refAccessible(sender, path) : findAccessible(sender, path));
    if (!source) return;
    if (type.starts_with("object:children-changed"))
        children(source.get(), type, *payload, sender);
    else if (type.starts_with("object:property-change:"))
        property(source.get(), type, *payload, sender);
    else if (type.starts_with("object:state-changed:"))
        state(source.get(), type, *payload);
    Event event{type.c_str(), source.get(), payload->detail1};
    onEvent(&event);
}

void takeCacheSignal(DBusMessage* signal, const char* sender) {
    if (dbus_message_is_signal(signal, "org.a11y.atspi.Cache", "AddAccessible")) {
        if (std::optional<CacheItem> item = cacheItemIn(signal)) takeAddedItem(sender, *item);
    } else if (dbus_message_is_signal(signal, "org.a11y.atspi.Cache", "RemoveAccessible")) {
        // A hint as well: what lists the element is looked at again.
        std::optional<NamedElement> named = namedElementIn(signal);
        if (!named || std::strcmp(named->busName, sender) != 0) return;
        if (HeldAccessible gone{findAccessible(named->busName, named->path)})
            noteChanged(gone.get());
    }
}

}  // namespace

void registerEvent(const char* event, bool listen) {
    DBusConnection* bus = a11yBus();
    if (!bus) return;
    DBusMessage* registry = dbus_message_new_method_call(
        REGISTRY_NAME, "/org/a11y/atspi/registry", "org.a11y.atspi.Registry",
        listen ? "RegisterEvent" : "DeregisterEvent");
    if (!registry) return;
    bool built = false;
    if (listen) {
        // RegisterEvent takes the event, the properties to send along with
        // it (none) and the application to send it for (any).
        const char* anyApplication = "";
        DBusMessageIter args;
        DBusMessageIter properties;
        dbus_message_iter_init_append(registry, &args);
        built = dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &event) &&
                dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING_AS_STRING,
                                                 &properties) &&
                dbus_message_iter_close_container(&args, &properties) &&
                dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &anyApplication);
    } else {
        built = dbus_message_append_args(registry, DBUS_TYPE_STRING, &event, DBUS_TYPE_INVALID);
    }
    if (built) {
        dbus_message_set_no_reply(registry, TRUE);
        dbus_connection_send(bus, registry, nullptr);
    }
    dbus_message_unref(registry);
}

void listenForEvents() {
    DBusConnection* bus = a11yBus();
    if (!bus) return;
    // Neither the bus nor the registry is waited for: what they answer comes
    // to nobody, and a registry that stalls holds nothing.
    dbus_bus_add_match(bus, "type='signal',interface='org.a11y.atspi.Cache'", nullptr);
    for (const char* event : WATCHED_EVENTS) {
        dbus_bus_add_match(bus, ruleFor(event).c_str(), nullptr);
        registerEvent(event, true);
    }
    dbus_connection_flush(bus);
}

namespace {

// How many bytes a signal's texts take, as its readers would take them, and
// the path of the element it is about; zero for a signal that is not taken.
size_t signalBytes(DBusMessage* signal, std::string& about) {
    constexpr size_t OVERHEAD = 256;
    const char* path = dbus_message_get_path(signal);
    about = path ? path : "";
    if (dbus_message_has_interface(signal, "org.a11y.atspi.Cache")) {
        std::optional<CacheItem> item = cacheItemIn(signal);
        if (!item) return OVERHEAD;
        about = item->self.path;
        size_t bytes = OVERHEAD + std::strlen(item->name) + std::strlen(item->description) +
                       64 * (item->children.size() + item->interfaces.size());
        return bytes;
    }
    if (!dbus_message_has_interface(signal, OBJECT_EVENTS)) return 0;
    std::optional<EventPayload> payload = eventIn(signal);
    if (!payload) return 0;
    return OVERHEAD + (payload->text ? payload->text->size() : 0);
}

}  // namespace

void queueSignal(DBusMessage* signal) {
    Queue& q = queue();
    // Departures come only for the names listened for, and are never dropped.
    if (dbus_message_is_signal(signal, DBUS_INTERFACE_DBUS, "NameOwnerChanged")) {
        q.signals.push_back(dbus_message_ref(signal));
        return;
    }
    std::string about;
    size_t bytes = signalBytes(signal, about);
    if (!bytes) return;
    if (q.signals.size() < MAX_QUEUED && bytes <= MAX_SIGNAL_BYTES &&
        q.bytes + bytes <= MAX_QUEUED_BYTES) {
        q.signals.push_back(dbus_message_ref(signal));
        q.bytes += bytes;
        return;
    }
    const char* sender = dbus_message_get_sender(signal);
    if (sender && q.dropped.size() < MAX_QUEUED)
        q.dropped.push_back({sender, std::move(about)});
    else
        ++q.lost;
}

void takeQueuedSignals() {
    Queue& q = queue();
    std::deque<DBusMessage*> signals;
    signals.swap(q.signals);
    for (DBusMessage* signal : signals) {
        const char* sender = dbus_message_get_sender(signal);
        const char* path = dbus_message_get_path(signal);
        if (dbus_message_is_signal(signal, DBUS_INTERFACE_DBUS, "NameOwnerChanged")) {
            noteDeparture(signal);
        } else if (sender && path) {
            if (dbus_message_has_interface(signal, "org.a11y.atspi.Cache"))
                takeCacheSignal(signal, sender);
            else
                takeEvent(signal, sender, path);
        }
        dbus_message_unref(signal);
    }
    q.bytes = 0;
    // What a dropped signal said is found by looking again: the texts of
    // its element are read anew, and the next walks for the stamps start at
    // once.
    std::vector<Dropped> dropped;
    dropped.swap(q.dropped);
    for (const Dropped& d : dropped) {
        HeldAccessible a(findAccessible(d.sender.c_str(), d.path.c_str()));
        if (!a) continue;
        a->cached_properties &= ~(CACHE_NAME | CACHE_DESCRIPTION);
        if (ReadMemo* memo = existingReadMemo(a.get())) memo->valueKnown = false;
        noteChanged(a.get());
    }
    if (!dropped.empty() || q.lost) {
        q.lost = 0;
        stampSoon();
        noteActivity();
    }
}

}  // namespace atspi
}  // namespace voxtrail
