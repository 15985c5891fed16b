// Feeds every reader of applications' answers (answers_linux.h) arbitrary
// messages. The input is a message in the bus's wire format: libdbus checks
// its header and body when it reads one, so what comes through is a valid
// message of any signature and any values, as any program on the bus can
// send. A reader that asks libdbus for a value of another type than the one
// there ends the process, which the fuzzer reports.
//
// With VOXTRAIL_FUZZ_SEEDS set to a folder, the first run writes answers of
// the shapes the readers expect there, for the fuzzer to start from.
#include <dbus/dbus.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "voxtrail/accessibility/atspi/answers_linux.h"

namespace {

using namespace voxtrail::atspi;

// An answer as it comes from the bus: a message that was never sent has no
// serial, which libdbus does not read back.
DBusMessage* answer() {
    DBusMessage* m = dbus_message_new(DBUS_MESSAGE_TYPE_METHOD_RETURN);
    dbus_message_set_reply_serial(m, 1);
    dbus_message_set_serial(m, 2);
    return m;
}

// An answer whose one argument is a variant holding one basic value.
DBusMessage* variantAnswer(const char* signature, int type, const void* value) {
    DBusMessage* m = answer();
    DBusMessageIter iter, variant;
    dbus_message_iter_init_append(m, &iter);
    dbus_message_iter_open_container(&iter, DBUS_TYPE_VARIANT, signature, &variant);
    dbus_message_iter_append_basic(&variant, type, value);
    dbus_message_iter_close_container(&iter, &variant);
    return m;
}

void writeSeed(const std::string& folder, const std::string& name, DBusMessage* m) {
    char* bytes = nullptr;
    int length = 0;
    if (dbus_message_marshal(m, &bytes, &length)) {
        std::ofstream(folder + "/" + name, std::ios::binary).write(bytes, length);
        dbus_free(bytes);
    }
    dbus_message_unref(m);
}

void writeSeeds(const std::string& folder) {
    const char* bus = ":1.42";
    const char* path = "/org/a11y/atspi/accessible/7";
    {
        DBusMessage* m = answer();
        DBusMessageIter iter, array, pair;
        dbus_message_iter_init_append(m, &iter);
        dbus_message_iter_open_container(&iter, DBUS_TYPE_ARRAY, "(so)", &array);
        for (int i = 0; i < 2; ++i) {
            dbus_message_iter_open_container(&array, DBUS_TYPE_STRUCT, nullptr, &pair);
            dbus_message_iter_append_basic(&pair, DBUS_TYPE_STRING, &bus);
            dbus_message_iter_append_basic(&pair, DBUS_TYPE_OBJECT_PATH, &path);
            dbus_message_iter_close_container(&array, &pair);
        }
        dbus_message_iter_close_container(&iter, &array);
        writeSeed(folder, "children", m);
    }
    {
        DBusMessage* m = answer();
        DBusMessageIter iter, pair;
        dbus_message_iter_init_append(m, &iter);
        dbus_message_iter_open_container(&iter, DBUS_TYPE_STRUCT, nullptr, &pair);
        dbus_message_iter_append_basic(&pair, DBUS_TYPE_STRING, &bus);
        dbus_message_iter_append_basic(&pair, DBUS_TYPE_OBJECT_PATH, &path);
        dbus_message_iter_close_container(&iter, &pair);
        writeSeed(folder, "child", m);
    }
    dbus_int32_t count = 3;
    writeSeed(folder, "count", variantAnswer("i", DBUS_TYPE_INT32, &count));
    {
        DBusMessage* m = answer();
        DBusMessageIter iter, fields;
        dbus_message_iter_init_append(m, &iter);
        dbus_message_iter_open_container(&iter, DBUS_TYPE_STRUCT, nullptr, &fields);
        for (dbus_int32_t n : {10, 20, 300, 40})
            dbus_message_iter_append_basic(&fields, DBUS_TYPE_INT32, &n);
        dbus_message_iter_close_container(&iter, &fields);
        writeSeed(folder, "extents", m);
    }
    const char* text = "Alice is speaking";
    writeSeed(folder, "name", variantAnswer("s", DBUS_TYPE_STRING, &text));
    {
        DBusMessage* m = answer();
        DBusMessageIter iter, array, entry;
        dbus_message_iter_init_append(m, &iter);
        dbus_message_iter_open_container(&iter, DBUS_TYPE_ARRAY, "{ss}", &array);
        for (const char* key : {"id", "class"}) {
            const char* value = "tile";
            dbus_message_iter_open_container(&array, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
            dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
            dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &value);
            dbus_message_iter_close_container(&array, &entry);
        }
        dbus_message_iter_close_container(&iter, &array);
        writeSeed(folder, "attributes", m);
    }
    {
        DBusMessage* m = answer();
        dbus_uint32_t role = 29;
        dbus_message_append_args(m, DBUS_TYPE_UINT32, &role, DBUS_TYPE_INVALID);
        writeSeed(folder, "role", m);
    }
    double value = 0.5;
    writeSeed(folder, "value", variantAnswer("d", DBUS_TYPE_DOUBLE, &value));
    {
        DBusMessage* m = answer();
        DBusMessageIter iter, array, entry, variant;
        dbus_message_iter_init_append(m, &iter);
        dbus_message_iter_open_container(&iter, DBUS_TYPE_ARRAY, "{sv}", &array);
        for (const char* key : {"Name", "Description", "AccessibleId", "ChildCount"}) {
            dbus_message_iter_open_container(&array, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
            dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
            bool isCount = std::string(key) == "ChildCount";
            dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, isCount ? "i" : "s",
                                             &variant);
            if (isCount)
                dbus_message_iter_append_basic(&variant, DBUS_TYPE_INT32, &count);
            else
                dbus_message_iter_append_basic(&variant, DBUS_TYPE_STRING, &text);
            dbus_message_iter_close_container(&entry, &variant);
            dbus_message_iter_close_container(&array, &entry);
        }
        dbus_message_iter_close_container(&iter, &array);
        writeSeed(folder, "properties", m);
    }
    // A bulk cache of one item of each form, and the item alone, as an
    // AddAccessible signal carries it.
    auto appendPair = [](DBusMessageIter& into, const char* name, const char* at) {
        DBusMessageIter pair;
        dbus_message_iter_open_container(&into, DBUS_TYPE_STRUCT, nullptr, &pair);
        dbus_message_iter_append_basic(&pair, DBUS_TYPE_STRING, &name);
        dbus_message_iter_append_basic(&pair, DBUS_TYPE_OBJECT_PATH, &at);
        dbus_message_iter_close_container(&into, &pair);
    };
    auto appendItem = [&](DBusMessageIter& into, bool older) {
        DBusMessageIter item, list;
        dbus_message_iter_open_container(&into, DBUS_TYPE_STRUCT, nullptr, &item);
        appendPair(item, bus, path);
        appendPair(item, bus, "/org/a11y/atspi/accessible/root");
        appendPair(item, bus, "/org/a11y/atspi/accessible/root");
        if (older) {
            dbus_message_iter_open_container(&item, DBUS_TYPE_ARRAY, "(so)", &list);
            appendPair(list, bus, path);
            dbus_message_iter_close_container(&item, &list);
        } else {
            dbus_int32_t index = 2;
            dbus_message_iter_append_basic(&item, DBUS_TYPE_INT32, &index);
            dbus_message_iter_append_basic(&item, DBUS_TYPE_INT32, &count);
        }
        dbus_message_iter_open_container(&item, DBUS_TYPE_ARRAY, "s", &list);
        const char* iface = "org.a11y.atspi.Text";
        dbus_message_iter_append_basic(&list, DBUS_TYPE_STRING, &iface);
        dbus_message_iter_close_container(&item, &list);
        dbus_message_iter_append_basic(&item, DBUS_TYPE_STRING, &text);
        dbus_uint32_t role = 29;
        dbus_message_iter_append_basic(&item, DBUS_TYPE_UINT32, &role);
        dbus_message_iter_append_basic(&item, DBUS_TYPE_STRING, &text);
        dbus_message_iter_open_container(&item, DBUS_TYPE_ARRAY, "u", &list);
        for (dbus_uint32_t word : {0x1234u, 0x1u})
            dbus_message_iter_append_basic(&list, DBUS_TYPE_UINT32, &word);
        dbus_message_iter_close_container(&item, &list);
        dbus_message_iter_close_container(&into, &item);
    };
    for (bool older : {false, true}) {
        DBusMessage* m = answer();
        DBusMessageIter iter, array;
        dbus_message_iter_init_append(m, &iter);
        dbus_message_iter_open_container(
            &iter, DBUS_TYPE_ARRAY,
            older ? "((so)(so)(so)a(so)assusau)" : "((so)(so)(so)iiassusau)", &array);
        appendItem(array, older);
        dbus_message_iter_close_container(&iter, &array);
        writeSeed(folder, older ? "items-older" : "items", m);
        m = answer();
        dbus_message_iter_init_append(m, &iter);
        appendItem(iter, older);
        writeSeed(folder, older ? "item-older" : "item", m);
    }
    // An event of each form: a child added, and a name changed.
    for (bool older : {false, true}) {
        DBusMessage* m = answer();
        DBusMessageIter iter, variant, properties;
        dbus_message_iter_init_append(m, &iter);
        const char* kind = older ? "accessible-name" : "add";
        dbus_int32_t detail = 1;
        dbus_message_iter_append_basic(&iter, DBUS_TYPE_STRING, &kind);
        dbus_message_iter_append_basic(&iter, DBUS_TYPE_INT32, &detail);
        dbus_message_iter_append_basic(&iter, DBUS_TYPE_INT32, &detail);
        dbus_message_iter_open_container(&iter, DBUS_TYPE_VARIANT, older ? "s" : "(so)", &variant);
        if (older)
            dbus_message_iter_append_basic(&variant, DBUS_TYPE_STRING, &text);
        else
            appendPair(variant, bus, path);
        dbus_message_iter_close_container(&iter, &variant);
        if (older) {
            appendPair(iter, bus, path);
        } else {
            dbus_message_iter_open_container(&iter, DBUS_TYPE_ARRAY, "{sv}", &properties);
            dbus_message_iter_close_container(&iter, &properties);
        }
        writeSeed(folder, older ? "event-older" : "event", m);
    }
}

}  // namespace

// What the readings gave, kept where the optimiser cannot drop it.
volatile size_t readingsSeen = 0;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (const char* folder = std::getenv("VOXTRAIL_FUZZ_SEEDS")) writeSeeds(folder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    DBusError error;
    dbus_error_init(&error);
    DBusMessage* m = dbus_message_demarshal(reinterpret_cast<const char*>(data), int(size), &error);
    if (!m) {
        dbus_error_free(&error);
        return 0;
    }
    size_t seen = 0;
    if (auto named = namedElementIn(m)) seen += std::string(named->busName).size();
    namedElementsIn(m, [&](const NamedElement& named) { seen += std::string(named.path).size(); });
    seen += countIn(m).value_or(0) > 0;
    seen += extentsIn(m).has_value();
    seen += textIn(m).value_or("").size();
    seen += unsignedIn(m).value_or(0) > 0;
    seen += doubleIn(m).has_value();
    seen += variantHolds(m, "i") + variantHolds(m, "s") + signatureIs(m, "a(so)");
    if (auto attributes = domAttributesIn(m)) seen += attributes->id.has_value();
    if (auto properties = accessiblePropertiesIn(m))
        seen += properties->name.value_or("").size() + properties->childCount.value_or(0);
    if (auto parent = namedElementInVariant(m)) seen += std::string(parent->path).size();
    seen += statesIn(m).value_or(0) & 1;
    textsIn(m, [&](const char* text) { seen += std::string(text).size(); });
    auto item = [&](const CacheItem& it) {
        seen += std::string(it.self.busName).size() + std::string(it.name).size() +
                std::string(it.description).size() + it.children.size() + it.interfaces.size() +
                size_t(it.index) + size_t(it.childCount) + it.role + (it.states & 1);
        if (it.parent) seen += std::string(it.parent->path).size();
        for (const NamedElement& child : it.children) seen += std::string(child.busName).size();
        for (const char* name : it.interfaces) seen += std::string(name).size();
    };
    cacheItemsIn(m, item, 1000);
    if (auto one = cacheItemIn(m)) item(*one);
    if (auto event = eventIn(m)) {
        seen += std::string(event->kind).size() + size_t(event->detail1) +
                event->text.value_or("").size() + size_t(event->number.value_or(0));
        if (event->element) seen += std::string(event->element->busName).size();
    }
    dbus_message_unref(m);
    // Kept, so that no reading is left out as unused.
    readingsSeen = seen;
    return 0;
}
