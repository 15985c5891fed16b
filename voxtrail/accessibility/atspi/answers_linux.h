// Reading the answers that applications send. Any program on the bus can
// answer with any signature and any values, and libdbus ends the process
// when asked for a value of another type than the one there; so every
// reader here checks each type before it takes a value, and gives a value
// or none. Nothing here knows the records: answers_fuzz.cpp feeds these readers
// arbitrary messages. The callers (the rest of this folder) turn what they
// give into elements and cached properties.
#pragma once

#include <dbus/dbus.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace voxtrail {
namespace atspi {

// The path that names no element in an answer.
inline constexpr const char* NULL_PATH = "/org/a11y/atspi/null";

// An element as an answer names it: a valid bus name and a valid object path
// other than the null path. Both point into the message, and live as long as
// it does.
struct NamedElement {
    const char* busName = nullptr;
    const char* path = nullptr;
};

// The element that an answer whose first argument is an (so) pair names;
// absent for the null path, a name or path that is not valid, or any other
// answer.
std::optional<NamedElement> namedElementIn(DBusMessage* reply);
// Each element that an answer whose first argument is an a(so) list names,
// in order; entries that name none are passed over.
void namedElementsIn(DBusMessage* reply, const std::function<void(const NamedElement&)>& take);
// The number in an answer whose first argument is a variant holding an
// int32 that is not negative (a child count).
std::optional<int32_t> countIn(DBusMessage* reply);
// The four numbers of an answer whose first argument is an (iiii) struct
// (x, y, width, height).
std::optional<std::array<int32_t, 4>> extentsIn(DBusMessage* reply);
// The text of an answer whose first argument is a text, or a variant holding
// one.
std::optional<std::string> textIn(DBusMessage* reply);
// The number of an answer whose first argument is a uint32 (a role).
std::optional<uint32_t> unsignedIn(DBusMessage* reply);
// The number of an answer whose first argument is a variant holding a
// double (a Value's current value).
std::optional<double> doubleIn(DBusMessage* reply);
// Whether the answer's first argument is a variant holding a value of this
// signature.
bool variantHolds(DBusMessage* reply, const char* signature);
// Whether the answer's whole signature is this one.
bool signatureIs(DBusMessage* reply, const char* signature);

// The "id" and "class" of an answer whose first argument is an a{ss} map of
// object attributes; absent for any other answer.
struct DomAttributes {
    std::optional<std::string> id;
    std::optional<std::string> classes;
};
std::optional<DomAttributes> domAttributesIn(DBusMessage* reply);

// What an answer whose first argument is an a{sv} map of an element's
// Accessible properties (a Properties.GetAll answer) says of the ones read
// here: each only when its value has the property's own type, and a child
// count only when it is not negative; absent for any other answer.
struct AccessibleProperties {
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::string> accessibleId;
    std::optional<int32_t> childCount;
};
std::optional<AccessibleProperties> accessiblePropertiesIn(DBusMessage* reply);

// The element that an answer whose first argument is a variant holding an
// (so) pair names (a Parent property); absent as for namedElementIn.
std::optional<NamedElement> namedElementInVariant(DBusMessage* reply);
// The states of an answer whose first argument is an au list of two words
// (a GetState answer), as one set of 64 bits, the first word low.
std::optional<uint64_t> statesIn(DBusMessage* reply);
// Each text of an answer whose first argument is an as list (a
// GetInterfaces answer), in order; false when there is no such list.
bool textsIn(DBusMessage* reply, const std::function<void(const char*)>& take);

// One element of an application's bulk cache: an entry of a GetItems answer
// or the argument of an AddAccessible signal. The newer form gives the
// element's place in its parent and its child count; the older one lists
// its children. Texts point into the message.
struct CacheItem {
    NamedElement self;
    // Absent for the null path or a reference that names no element.
    std::optional<NamedElement> parent;
    int32_t index = -1;
    int32_t childCount = -1;
    bool listsChildren = false;
    std::vector<NamedElement> children;
    std::vector<const char*> interfaces;
    const char* name = "";
    uint32_t role = 0;
    const char* description = "";
    uint64_t states = 0;
};
// Each well-formed item of an answer whose first argument is a list of
// cache items, in order, up to `limit` of them; an item that names no
// element of its own, or of another shape, is passed over. False when the
// answer holds no such list.
bool cacheItemsIn(DBusMessage* reply, const std::function<void(const CacheItem&)>& take,
                  size_t limit);
// The item that a message whose first argument is one cache item holds.
std::optional<CacheItem> cacheItemIn(DBusMessage* message);

// What an event signal carries: its kind (the detail of its type, such as
// "accessible-name" or "add"), two numbers and a value, of either form
// (siiva{sv} or the older siiv(so); what follows the value is not read).
// The value is a text, an element or a number when it holds one.
struct EventPayload {
    const char* kind = "";
    int32_t detail1 = 0;
    int32_t detail2 = 0;
    std::optional<std::string> text;
    std::optional<NamedElement> element;
    std::optional<int64_t> number;
};
std::optional<EventPayload> eventIn(DBusMessage* signal);

}  // namespace atspi
}  // namespace voxtrail
