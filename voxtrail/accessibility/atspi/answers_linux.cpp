// The checked readers of applications' answers (answers_linux.h says why).
#include "voxtrail/accessibility/atspi/answers_linux.h"

#include <cstring>

namespace voxtrail {
namespace atspi {
namespace {

// The first argument of the answer; false for an answer without any.
bool firstArgument(DBusMessage* reply, DBusMessageIter& iter) {
    return reply && dbus_message_iter_init(reply, &iter);
}

// Steps into the container the iterator stands on when it is of this type.
bool enter(DBusMessageIter& outer, int type, DBusMessageIter& inner) {
    if (dbus_message_iter_get_arg_type(&outer) != type) return false;
    dbus_message_iter_recurse(&outer, &inner);
    return true;
}

// The text the iterator stands on, when it stands on a text of this type.
const char* textAt(DBusMessageIter& iter, int type) {
    if (dbus_message_iter_get_arg_type(&iter) != type) return nullptr;
    const char* text = nullptr;
    dbus_message_iter_get_basic(&iter, &text);
    return text;
}

// The element of an (so) pair the iterator stands inside. libdbus checks an
// object path's form when it reads a message, but not that a text names a
// bus, and a request to a name that is no bus name would end the process.
std::optional<NamedElement> namedAt(DBusMessageIter& pair) {
    const char* name = textAt(pair, DBUS_TYPE_STRING);
    if (!name || !dbus_message_iter_next(&pair)) return std::nullopt;
    const char* path = textAt(pair, DBUS_TYPE_OBJECT_PATH);
    if (!path || std::strcmp(path, NULL_PATH) == 0 || !dbus_validate_bus_name(name, nullptr) ||
        !dbus_validate_path(path, nullptr))
        return std::nullopt;
    return NamedElement{name, path};
}

// The element a reference that the iterator stands on names, when it
// stands on an (so) pair.
std::optional<NamedElement> referenceAt(DBusMessageIter& iter) {
    DBusMessageIter pair;
    if (!enter(iter, DBUS_TYPE_STRUCT, pair)) return std::nullopt;
    return namedAt(pair);
}

}  // namespace

std::optional<NamedElement> namedElementIn(DBusMessage* reply) {
    DBusMessageIter iter;
    DBusMessageIter pair;
    if (!firstArgument(reply, iter) || !enter(iter, DBUS_TYPE_STRUCT, pair)) return std::nullopt;
    return namedAt(pair);
}

void namedElementsIn(DBusMessage* reply, const std::function<void(const NamedElement&)>& take) {
    DBusMessageIter iter;
    DBusMessageIter array;
    if (!firstArgument(reply, iter) || !enter(iter, DBUS_TYPE_ARRAY, array)) return;
    DBusMessageIter pair;
    while (enter(array, DBUS_TYPE_STRUCT, pair)) {
        if (std::optional<NamedElement> named = namedAt(pair)) take(*named);
        dbus_message_iter_next(&array);
    }
}

std::optional<int32_t> countIn(DBusMessage* reply) {
    DBusMessageIter iter;
    DBusMessageIter variant;
    if (!firstArgument(reply, iter) || !enter(iter, DBUS_TYPE_VARIANT, variant) ||
        dbus_message_iter_get_arg_type(&variant) != DBUS_TYPE_INT32)
        return std::nullopt;
    dbus_int32_t count = -1;
    dbus_message_iter_get_basic(&variant, &count);
    if (count < 0) return std::nullopt;
    return count;
}

std::optional<std::array<int32_t, 4>> extentsIn(DBusMessage* reply) {
    DBusMessageIter iter;
    DBusMessageIter fields;
    if (!firstArgument(reply, iter) || !enter(iter, DBUS_TYPE_STRUCT, fields)) return std::nullopt;
    std::array<int32_t, 4> numbers{};
    for (size_t i = 0; i < numbers.size(); ++i) {
        if (dbus_message_iter_get_arg_type(&fields) != DBUS_TYPE_INT32) return std::nullopt;
        dbus_int32_t n = 0;
        dbus_message_iter_get_basic(&fields, &n);
        numbers[i] = n;
        // The last number needs no next field.
        if (i + 1 < numbers.size() && !dbus_message_iter_next(&fields)) return std::nullopt;
    }
    return numbers;
}

std::optional<std::string> textIn(DBusMessage* reply) {
    DBusMessageIter iter;
    if (!firstArgument(reply, iter)) return std::nullopt;
    DBusMessageIter inner;
    const char* text = enter(iter, DBUS_TYPE_VARIANT, inner) ? textAt(inner, DBUS_TYPE_STRING)
                                                             : textAt(iter, DBUS_TYPE_STRING);
    if (!text) return std::nullopt;
    return std::string(text);
}

std::optional<uint32_t> unsignedIn(DBusMessage* reply) {
    DBusMessageIter iter;
    if (!firstArgument(reply, iter) || dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_UINT32)
        return std::nullopt;
    dbus_uint32_t value = 0;
    dbus_message_iter_get_basic(&iter, &value);
    return value;
}

std::optional<double> doubleIn(DBusMessage* reply) {
    DBusMessageIter iter;
    DBusMessageIter variant;
    if (!firstArgument(reply, iter) || !enter(iter, DBUS_TYPE_VARIANT, variant) ||
        dbus_message_iter_get_arg_type(&variant) != DBUS_TYPE_DOUBLE)
        return std::nullopt;
    double value = 0;
    dbus_message_iter_get_basic(&variant, &value);
    return value;
}

bool variantHolds(DBusMessage* reply, const char* signature) {
    DBusMessageIter iter;
    DBusMessageIter variant;
    if (!firstArgument(reply, iter) || !enter(iter, DBUS_TYPE_VARIANT, variant)) return false;
    char* inside = dbus_message_iter_get_signature(&variant);
    bool holds = inside && std::strcmp(inside, signature) == 0;
    dbus_free(inside);
    return holds;
}

bool signatureIs(DBusMessage* reply, const char* signature) {
    const char* actual = reply ? dbus_message_get_signature(reply) : nullptr;
    return actual && std::strcmp(actual, signature) == 0;
}

namespace {

// Calls `take` with each key of the dictionary of text keys that is the
// answer's first argument, and with an iterator at the key's value; false
// when the answer holds no such dictionary.
template <typename Take>
bool forEachEntry(DBusMessage* reply, Take&& take) {
    DBusMessageIter iter;
    DBusMessageIter array;
    if (!firstArgument(reply, iter) || !enter(iter, DBUS_TYPE_ARRAY, array)) return false;
    DBusMessageIter entry;
    while (enter(array, DBUS_TYPE_DICT_ENTRY, entry)) {
        const char* key = textAt(entry, DBUS_TYPE_STRING);
        if (key && dbus_message_iter_next(&entry)) take(key, entry);
        dbus_message_iter_next(&array);
    }
    return true;
}

}  // namespace

std::optional<DomAttributes> domAttributesIn(DBusMessage* reply) {
    DomAttributes found;
    bool held = forEachEntry(reply, [&](const char* key, DBusMessageIter& value) {
        const char* text = textAt(value, DBUS_TYPE_STRING);
        if (text && std::strcmp(key, "id") == 0) found.id = text;
        if (text && std::strcmp(key, "class") == 0) found.classes = text;
    });
    if (!held) return std::nullopt;
    return found;
}

std::optional<AccessibleProperties> accessiblePropertiesIn(DBusMessage* reply) {
    AccessibleProperties found;
    bool held = forEachEntry(reply, [&](const char* key, DBusMessageIter& entry) {
        DBusMessageIter value;
        if (!enter(entry, DBUS_TYPE_VARIANT, value)) return;
        std::optional<std::string>* text =
            std::strcmp(key, "Name") == 0           ? &found.name
            : std::strcmp(key, "Description") == 0  ? &found.description
            : std::strcmp(key, "AccessibleId") == 0 ? &found.accessibleId
                                                    : nullptr;
        if (const char* got = text ? textAt(value, DBUS_TYPE_STRING) : nullptr) *text = got;
        if (std::strcmp(key, "ChildCount") == 0 &&
            dbus_message_iter_get_arg_type(&value) == DBUS_TYPE_INT32) {
            dbus_int32_t count = -1;
            dbus_message_iter_get_basic(&value, &count);
            if (count >= 0) found.childCount = count;
        }
    });
    if (!held) return std::nullopt;
    return found;
}

std::optional<NamedElement> namedElementInVariant(DBusMessage* reply) {
    DBusMessageIter iter;
    DBusMessageIter variant;
    if (!firstArgument(reply, iter) || !enter(iter, DBUS_TYPE_VARIANT, variant))
        return std::nullopt;
    return referenceAt(variant);
}

namespace {

// The two words of a state set at an au list.
std::optional<uint64_t> statesAt(DBusMessageIter& iter) {
    DBusMessageIter words;
    if (!enter(iter, DBUS_TYPE_ARRAY, words)) return std::nullopt;
    uint64_t states = 0;
    for (int shift = 0; shift < 64; shift += 32) {
        if (dbus_message_iter_get_arg_type(&words) != DBUS_TYPE_UINT32) break;
        dbus_uint32_t word = 0;
        dbus_message_iter_get_basic(&words, &word);
        states |= uint64_t(word) << shift;
        dbus_message_iter_next(&words);
    }
    return states;
}

bool textsAt(DBusMessageIter& iter, const std::function<void(const char*)>& take) {
    DBusMessageIter array;
    if (!enter(iter, DBUS_TYPE_ARRAY, array)) return false;
    while (const char* text = textAt(array, DBUS_TYPE_STRING)) {
        take(text);
        dbus_message_iter_next(&array);
    }
    return true;
}

// The next field of a struct, which must be there.
bool next(DBusMessageIter& fields) { return dbus_message_iter_next(&fields); }

// A cache item at the iterator, of either form.
std::optional<CacheItem> cacheItemAt(DBusMessageIter& iter) {
    DBusMessageIter fields;
    if (!enter(iter, DBUS_TYPE_STRUCT, fields)) return std::nullopt;
    CacheItem item;
    std::optional<NamedElement> self = referenceAt(fields);
    if (!self || !next(fields)) return std::nullopt;
    item.self = *self;
    // The application's own reference says nothing the self does not.
    if (dbus_message_iter_get_arg_type(&fields) != DBUS_TYPE_STRUCT || !next(fields))
        return std::nullopt;
    if (dbus_message_iter_get_arg_type(&fields) != DBUS_TYPE_STRUCT) return std::nullopt;
    item.parent = referenceAt(fields);
    if (!next(fields)) return std::nullopt;
    if (dbus_message_iter_get_arg_type(&fields) == DBUS_TYPE_INT32) {
        dbus_message_iter_get_basic(&fields, &item.index);
        if (!next(fields) || dbus_message_iter_get_arg_type(&fields) != DBUS_TYPE_INT32)
            return std::nullopt;
        dbus_message_iter_get_basic(&fields, &item.childCount);
    } else {
        DBusMessageIter array;
        if (!enter(fields, DBUS_TYPE_ARRAY, array)) return std::nullopt;
        item.listsChildren = true;
        while (dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_STRUCT) {
            if (std::optional<NamedElement> child = referenceAt(array))
                item.children.push_back(*child);
            dbus_message_iter_next(&array);
        }
    }
    if (!next(fields) ||
        !textsAt(fields, [&](const char* name) { item.interfaces.push_back(name); }) ||
        !next(fields))
        return std::nullopt;
    const char* name = textAt(fields, DBUS_TYPE_STRING);
    if (!name || !next(fields) || dbus_message_iter_get_arg_type(&fields) != DBUS_TYPE_UINT32)
        return std::nullopt;
    item.name = name;
    dbus_message_iter_get_basic(&fields, &item.role);
    if (!next(fields)) return std::nullopt;
    const char* description = textAt(fields, DBUS_TYPE_STRING);
    if (!description || !next(fields)) return std::nullopt;
    item.description = description;
    std::optional<uint64_t> states = statesAt(fields);
    if (!states) return std::nullopt;
    item.states = *states;
    return item;
}

}  // namespace

std::optional<uint64_t> statesIn(DBusMessage* reply) {
    DBusMessageIter iter;
    if (!firstArgument(reply, iter)) return std::nullopt;
    return statesAt(iter);
}

bool textsIn(DBusMessage* reply, const std::function<void(const char*)>& take) {
    DBusMessageIter iter;
    return firstArgument(reply, iter) && textsAt(iter, take);
}

bool cacheItemsIn(DBusMessage* reply, const std::function<void(const CacheItem&)>& take,
                  size_t limit) {
    DBusMessageIter iter;
    DBusMessageIter array;
    if (!firstArgument(reply, iter) || !enter(iter, DBUS_TYPE_ARRAY, array)) return false;
    size_t taken = 0;
    while (taken < limit && dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_STRUCT) {
        if (std::optional<CacheItem> item = cacheItemAt(array)) {
            take(*item);
            ++taken;
        }
        dbus_message_iter_next(&array);
    }
    return true;
}

std::optional<CacheItem> cacheItemIn(DBusMessage* message) {
    DBusMessageIter iter;
    if (!firstArgument(message, iter)) return std::nullopt;
    return cacheItemAt(iter);
}

std::optional<EventPayload> eventIn(DBusMessage* signal) {
    DBusMessageIter iter;
    if (!firstArgument(signal, iter)) return std::nullopt;
    EventPayload event;
    const char* kind = textAt(iter, DBUS_TYPE_STRING);
    if (!kind || !next(iter)) return std::nullopt;
    event.kind = kind;
    for (int32_t* detail : {&event.detail1, &event.detail2}) {
        if (dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_INT32) return std::nullopt;
        dbus_message_iter_get_basic(&iter, detail);
        if (!next(iter)) return std::nullopt;
    }
    DBusMessageIter value;
    if (!enter(iter, DBUS_TYPE_VARIANT, value)) return std::nullopt;
    switch (dbus_message_iter_get_arg_type(&value)) {
        case DBUS_TYPE_STRING:
            event.text = textAt(value, DBUS_TYPE_STRING);
            break;
        case DBUS_TYPE_STRUCT:
            event.element = referenceAt(value);
            break;
        case DBUS_TYPE_INT32: {
            dbus_int32_t n = 0;
            dbus_message_iter_get_basic(&value, &n);
            event.number = n;
            break;
        }
        case DBUS_TYPE_UINT32: {
            dbus_uint32_t n = 0;
            dbus_message_iter_get_basic(&value, &n);
            event.number = n;
            break;
        }
        default:
            break;
    }
    return event;
}

}  // namespace atspi
}  // namespace voxtrail
