// Requests to applications (calls_linux.cpp): one request to an element,
// sent and judged in one call, and many requests in flight on one connection,
// their answers taken by serial.
#pragma once

#include <dbus/dbus.h>
#include <glib.h>

#include <functional>
#include <optional>
#include <string>

#include "voxtrail/accessibility/atspi/client_linux.h"

namespace voxtrail {
namespace atspi {

// Sends one method call to the element's application and waits for its
// answer, up to the request timeout, reading the connection meanwhile. The
// reply is handed back, owned by the caller, only when it came in time, is
// no error and has the expected signature; otherwise the failure is noted
// (noteRequest) and the result is null. Arguments as for
// dbus_message_append_args.
DBusMessage* callElement(Accessible* accessible, const char* interfaceName, const char* method,
                         const char* signature, int firstArgType, ...);
// The question org.freedesktop.DBus.Properties.Get for one property of an
// object of the application on `busName`; null when it cannot be made.
DBusMessage* propertyQuestion(const char* busName, const char* path, const char* interfaceName,
                              const char* property);
// A property of the element, by org.freedesktop.DBus.Properties.Get; the
// reply's variant holds a value of the given signature. When the
// application answered with an error and `errorName` is given, it receives
// the error's name.
DBusMessage* elementProperty(Accessible* accessible, const char* interfaceName,
                             const char* property, const char* signature,
                             std::string* errorName = nullptr);
// The text of a reply whose first argument is a text, or a variant holding
// one; the reply is released.
std::optional<std::string> takeReplyText(DBusMessage* reply);

// Many requests in flight on one connection. A request is sent with
// sendCall, which gives its serial, and its answer taken with awaitCall,
// which dispatches what the connection receives until the answer is there or
// the deadline (monotonic, in microseconds) has passed; the answer is then
// the caller's, null when none came. forgetCall gives up a request that is
// not waited for.
std::optional<dbus_uint32_t> sendCall(DBusConnection* bus, DBusMessage* message);
DBusMessage* awaitCall(DBusConnection* bus, dbus_uint32_t serial, gint64 deadlineUs);
void forgetCall(DBusConnection* bus, dbus_uint32_t serial);
// Sends a request whose answer is handed to `take` when it is dispatched,
// if that is before the deadline; expireHandlers gives up those past it.
bool sendCallThen(DBusConnection* bus, DBusMessage* message, std::function<void(DBusMessage*)> take,
                  gint64 deadlineUs);
void expireHandlers(gint64 nowUs);
// Waits until the answer to a request has come or the deadline has passed,
// and says which; the answer stays for awaitCall, and a request whose
// answer did not come is still waited for.
bool waitForCall(DBusConnection* bus, dbus_uint32_t serial, gint64 deadlineUs);
// Whether the answer to a request has come, from what the connection has
// already read; nothing is waited for.
bool callAnswered(DBusConnection* bus, dbus_uint32_t serial);

}  // namespace atspi
}  // namespace voxtrail
