// The backend's own AT-SPI2 client: the connection to the accessibility bus,
// the record of each application (by its unique bus name) and of each of
// its elements (by its path), what of an element is cached, and the bulk
// cache that fills those records (client_linux.cpp); the events that keep
// them current (events_linux.cpp). Every name and path that makes a record
// was checked by the readers of answers_linux.h, so every request addressed
// to a record can be made.
#pragma once

#include <dbus/dbus.h>
#include <glib.h>

#include <cstdint>
#include <memory>

#include "voxtrail/accessibility/atspi/answers_linux.h"
#include "voxtrail/accessibility/atspi/roles_linux.h"

namespace voxtrail {
namespace atspi {

struct Memo;

// Which properties of an element are cached (Accessible::cached_properties).
using Cache = int;
inline constexpr Cache CACHE_PARENT = 1;
inline constexpr Cache CACHE_CHILDREN = 2;
inline constexpr Cache CACHE_NAME = 4;
inline constexpr Cache CACHE_DESCRIPTION = 8;
inline constexpr Cache CACHE_STATES = 16;
inline constexpr Cache CACHE_ROLE = 32;
inline constexpr Cache CACHE_INTERFACES = 64;

// The states read here, by their numbers in the protocol's state set.
enum State : int {
    STATE_BUSY = 3,
    STATE_DEFUNCT = 6,
    STATE_TRANSIENT = 28,
    STATE_MANAGES_DESCENDANTS = 31,
};
inline constexpr dbus_uint32_t COORD_TYPE_SCREEN = 0;
inline constexpr const char* ROOT_PATH = "/org/a11y/atspi/accessible/root";
inline constexpr const char* REGISTRY_NAME = "org.a11y.atspi.Registry";

struct StateSet {
    uint64_t states = 0;
};
bool stateSetContains(const std::unique_ptr<StateSet>& set, int state);

struct Rect {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
};

struct Accessible;

// An application on the bus. Records are never freed: there are at most
// MAX_APPLICATIONS of them.
struct Application {
    char* bus_name = nullptr;
    // The connection requests to it go on; null once it has left the bus.
    DBusConnection* bus = nullptr;
    // Its elements by path, each holding one reference.
    GHashTable* hash = nullptr;
    // Its root element, once made (held by the table).
    Accessible* root = nullptr;
    bool itemsAsked = false;
    // The table's size after its last sweep for room (client_linux.cpp).
    guint sweptFullAt = 0;
};

// An element, counted by references: the application's table holds one,
// its parent's list of children one, each child's parent link one, and
// each handle one.
struct Accessible {
    int refCount = 1;
    Application* app = nullptr;
    char* path = nullptr;
    Accessible* accessible_parent = nullptr;
    // The cached list of children, each entry a reference or null for a
    // place not filled yet; always there.
    GPtrArray* children = nullptr;
    Role role = ROLE_INVALID;
    // A cached text is replaced by a new copy whenever it is set, so its
    // address stands for it (stamps_linux.cpp).
    char* name = nullptr;
    char* description = nullptr;
    std::unique_ptr<StateSet> states;
    uint32_t interfaces = 0;
    Cache cached_properties = 0;
    // The cached list of children came from the element's own answer, and
    // the bulk cache no longer places children in it.
    bool listedByParent = false;
    // The element was listed by a parent whose list is too long to be kept
    // (ChildrenMemo::listTooLong).
    bool inLongList = false;
    Memo* memo = nullptr;
};

Accessible* ref(Accessible* accessible);
void unref(Accessible* accessible);
// A reference to an element's record, given back when the holder goes.
struct Unref {
    void operator()(Accessible* accessible) const { unref(accessible); }
};
using HeldAccessible = std::unique_ptr<Accessible, Unref>;
// A D-Bus message, given back when the holder goes.
struct UnrefMessage {
    void operator()(DBusMessage* message) const { dbus_message_unref(message); }
};
using HeldMessage = std::unique_ptr<DBusMessage, UnrefMessage>;
// Whether the element's application has left the bus.
bool gone(Accessible* accessible);
// Whether a request can be addressed to the element at all: its
// application's bus name and its path are valid.
bool addressable(Accessible* accessible);
// The element of that application at that path, with a reference of its
// own, made when new; null for a name or path that is not valid, the null
// path, or when the tables are full.
Accessible* refAccessible(const char* busName, const char* path);
// The element, with a reference of its own, only when it is already known.
Accessible* findAccessible(const char* busName, const char* path);
void addCache(Accessible* accessible, Cache flag);
// Whether the property is cached: never for an element whose states say it
// is transient (GTK 3 says so of every row of a tree view).
bool testCache(Accessible* accessible, Cache flag);
// Replaces a cached text by a copy of `text`.
void setText(char*& field, const char* text);
void setParent(Accessible* child, Accessible* parent);
void takeStates(Accessible* accessible, uint64_t states);
// Takes the interfaces of a GetInterfaces answer; false for another answer.
bool takeInterfaces(Accessible* accessible, DBusMessage* reply);
// Whether the element's cached interfaces name this one ("Text").
bool interfaceListed(const Accessible* accessible, const char* interfaceName);
// Puts a child into its parent's list at `index`, growing it.
void placeChild(Accessible* parent, size_t index, Accessible* child);

// The connection (client_linux.cpp). Opened once, at the address the
// environment names (AT_SPI_BUS_ADDRESS), private and registered.
bool connectBus();
DBusConnection* a11yBus();
// Asks the application for its bulk cache, once; the answer is taken when it
// comes, at whichever wait or tick reads it.
void askItems(Application* app);
// Marks the application that a NameOwnerChanged signal says has left the
// bus; its records stay, and nothing more crosses the bus to it.
void noteDeparture(DBusMessage* signal);
// Takes an element that its application announced in its bulk cache
// (AddAccessible), for an application already known.
void takeAddedItem(const char* sender, const CacheItem& item);
// Reads what the connection has received without waiting, then takes the
// queued events within this tick's budget (events_linux.cpp).
void pump();
// Sends one request and waits for its answer, up to the timeout; null when
// none came. The answer is the caller's, and may be an error.
DBusMessage* callAndWait(DBusMessage* message, int timeoutMs);

// Events (events_linux.cpp): the match rules and registrations for the
// watched events, and the queue of signals taken at each tick.
void listenForEvents();
// Tells the registry that an event is listened for, or no longer, so that
// the bridges send it, or stop.
void registerEvent(const char* event, bool listen);
// Keeps a signal for the next tick, within the queue's bound.
void queueSignal(DBusMessage* signal);
void takeQueuedSignals();

// The memo of an element is dropped with it (memo_linux.cpp).
void destroyMemo(Memo* memo);

}  // namespace atspi
}  // namespace voxtrail
