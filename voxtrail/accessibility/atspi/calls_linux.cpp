// Requests to applications. One request to an element (callElement,
// elementProperty) is sent and waited for, and judged by its answer, by how
// long it took and by whether its application is still on the bus.
//
// Many method calls in flight on an application's connection, without
// libdbus's pending calls. A pending call makes, with every request, a
// timeout and a ready-made error answer for that timeout; for a batch of
// thousands of small requests that was a fifth of voxtrail's time. Here a
// request is sent as a plain message, its serial noted, and the answer taken
// from the connection by a filter when it is dispatched.
//
// Waiting dispatches what the connection has received, in order: signals go
// to the client's filter (client_linux.cpp), which keeps events for the next
// tick, and answers to requests sent here go to the filter below. An answer
// that comes after its request was given up is dropped by libdbus, as an
// answer nobody waits for. A request sent with a handler (the bulk cache)
// has its answer handed to the handler as soon as it is dispatched, at
// whichever wait reads it, until its deadline.
#include "voxtrail/accessibility/atspi/calls_linux.h"

#include <dbus/dbus.h>

#include <cstdarg>
#include <cstring>
#include <functional>
#include <map>
#include <utility>

#include "voxtrail/accessibility/atspi/answers_linux.h"
#include "voxtrail/accessibility/atspi/ax_linux.h"
#include "voxtrail/accessibility/atspi/fresh_linux.h"
#include "voxtrail/accessibility/atspi/quiet_linux.h"

namespace voxtrail {
namespace atspi {
namespace {

// Per connection and serial: the answer once it came, else null while the
// request is waited for.
using Key = std::pair<DBusConnection*, dbus_uint32_t>;
std::map<Key, DBusMessage*>& awaited() {
    static std::map<Key, DBusMessage*> calls;
    return calls;
}

struct Handler {
    std::function<void(DBusMessage*)> take;
    gint64 deadlineUs = 0;
};
std::map<Key, Handler>& handlers() {
    static std::map<Key, Handler> waiting;
    return waiting;
}

DBusHandlerResult takeAnswer(DBusConnection* bus, DBusMessage* message, void*) {
    int type = dbus_message_get_type(message);
    if (type != DBUS_MESSAGE_TYPE_METHOD_RETURN && type != DBUS_MESSAGE_TYPE_ERROR)
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    if (auto h = handlers().find({bus, dbus_message_get_reply_serial(message)});
        h != handlers().end()) {
        std::function<void(DBusMessage*)> take = std::move(h->second.take);
        handlers().erase(h);
        take(message);
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    auto it = awaited().find({bus, dbus_message_get_reply_serial(message)});
    if (it == awaited().end() || it->second) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    it->second = dbus_message_ref(message);
    return DBUS_HANDLER_RESULT_HANDLED;
}

// The filter is added once per connection, which is marked by a data slot
// that goes with the connection, so that a closed one's address taken by a
// new one gets the filter too.
bool ensureFilter(DBusConnection* bus) {
    static dbus_int32_t slot = -1;
    if (slot < 0 && !dbus_connection_allocate_data_slot(&slot)) return false;
    if (dbus_connection_get_data(bus, slot)) return true;
    if (!dbus_connection_add_filter(bus, takeAnswer, nullptr, nullptr)) return false;
    static char marker = 1;
    if (!dbus_connection_set_data(bus, slot, &marker, nullptr)) {
        dbus_connection_remove_filter(bus, takeAnswer, nullptr);
        return false;
    }
    return true;
}

}  // namespace

std::optional<dbus_uint32_t> sendCall(DBusConnection* bus, DBusMessage* message) {
    if (!bus || !ensureFilter(bus)) return std::nullopt;
    dbus_uint32_t serial = 0;
    if (!dbus_connection_send(bus, message, &serial)) return std::nullopt;
    awaited()[{bus, serial}] = nullptr;
    return serial;
}

bool sendCallThen(DBusConnection* bus, DBusMessage* message, std::function<void(DBusMessage*)> take,
                  gint64 deadlineUs) {
    if (!bus || !ensureFilter(bus)) return false;
    dbus_uint32_t serial = 0;
    if (!dbus_connection_send(bus, message, &serial)) return false;
    handlers()[{bus, serial}] = {std::move(take), deadlineUs};
    return true;
}

void expireHandlers(gint64 nowUs) {
    std::erase_if(handlers(), [&](const auto& entry) { return entry.second.deadlineUs <= nowUs; });
}

DBusMessage* awaitCall(DBusConnection* bus, dbus_uint32_t serial, gint64 deadlineUs) {
    auto& calls = awaited();
    for (;;) {
        auto it = calls.find({bus, serial});
        if (it == calls.end()) return nullptr;
        if (DBusMessage* answer = it->second) {
            calls.erase(it);
            return answer;
        }
        if (dbus_connection_get_dispatch_status(bus) == DBUS_DISPATCH_DATA_REMAINS) {
            dbus_connection_dispatch(bus);
            continue;
        }
        gint64 left = deadlineUs - g_get_monotonic_time();
        if (left <= 0 || !dbus_connection_get_is_connected(bus)) break;
        dbus_connection_read_write(bus, int((left + 999) / 1000));
    }
    forgetCall(bus, serial);
    return nullptr;
}

bool waitForCall(DBusConnection* bus, dbus_uint32_t serial, gint64 deadlineUs) {
    constexpr int LAST_LOOKS = 4;
    auto& calls = awaited();
    int lastLooks = 0;
    for (;;) {
        auto it = calls.find({bus, serial});
        if (it == calls.end()) return false;
        if (it->second) return true;
        if (dbus_connection_get_dispatch_status(bus) == DBUS_DISPATCH_DATA_REMAINS) {
            dbus_connection_dispatch(bus);
            continue;
        }
        if (!dbus_connection_get_is_connected(bus)) return false;
        gint64 left = deadlineUs - g_get_monotonic_time();
        if (left <= 0) {
            // What has already arrived counts, even past the deadline: a
            // connection not read while another was waited for may hold it.
            // One pass of libdbus without waiting may read only part of it.
            if (lastLooks == LAST_LOOKS) return false;
            ++lastLooks;
            dbus_connection_read_write(bus, 0);
            continue;
        }
        dbus_connection_read_write(bus, int((left + 999) / 1000));
    }
}

bool callAnswered(DBusConnection* bus, dbus_uint32_t serial) {
    while (dbus_connection_get_dispatch_status(bus) == DBUS_DISPATCH_DATA_REMAINS)
        dbus_connection_dispatch(bus);
    auto it = awaited().find({bus, serial});
    return it != awaited().end() && it->second;
}

void forgetCall(DBusConnection* bus, dbus_uint32_t serial) {
    auto it = awaited().find({bus, serial});
    if (it == awaited().end()) return;
    if (it->second) dbus_message_unref(it->second);
    awaited().erase(it);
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
    int timeoutMs = requestTimeoutMs();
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

}  // namespace atspi
}  // namespace voxtrail
