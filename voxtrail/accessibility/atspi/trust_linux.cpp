// The permission over AT-SPI2: the desktop's accessibility switch
// (org.a11y.Status on the launcher), read once and then kept current by its
// change signals, the prompt that turns it on, why a refusal happened, and
// the accessibility bus's address as the launcher gives it.
#include "voxtrail/accessibility/atspi/trust_linux.h"

#include <gio/gio.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "voxtrail/accessibility/atspi/ax_linux.h"
#include "voxtrail/system/stderr_linux.h"

namespace voxtrail {
namespace atspi {
namespace {

constexpr const char* STATUS_INTERFACE = "org.a11y.Status";
constexpr const char* ENABLED_PROPERTY = "IsEnabled";
// The launcher is not the watched application: a slow answer from it must
// not read as a withdrawn permission.
constexpr int STATUS_TIMEOUT_MS = 2000;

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

void onStatusChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                     const gchar* signal, GVariant* parameters, gpointer) {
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
    routeForeignOutput();
    GError* error = nullptr;
    st.session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (failed(error) || !st.session) return nullptr;
    g_dbus_connection_signal_subscribe(st.session, "org.a11y.Bus",
                                       "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                       "/org/a11y/bus", STATUS_INTERFACE, G_DBUS_SIGNAL_FLAGS_NONE,
                                       onStatusChanged, nullptr, nullptr);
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
    if (boxed && g_variant_is_of_type(boxed, G_VARIANT_TYPE_BOOLEAN))
        st.enabled = g_variant_get_boolean(boxed);
    if (boxed) g_variant_unref(boxed);
    g_variant_unref(reply);
    return st.enabled;
}

void writeIsEnabled() {
    GDBusConnection* session = sessionBus();
    if (!session) return;
    GError* error = nullptr;
    // Unlike every other request of the switch, this one may start the
    // launcher through the session bus's activation: after at-spi2-core is
    // installed, nothing else starts it before the next login.
    GVariant* reply = g_dbus_connection_call_sync(
        session, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
        g_variant_new("(ssv)", STATUS_INTERFACE, ENABLED_PROPERTY, g_variant_new_boolean(TRUE)),
        nullptr, G_DBUS_CALL_FLAGS_NONE, STATUS_TIMEOUT_MS, nullptr, &error);
    failed(error);
    if (reply) g_variant_unref(reply);
}

}  // namespace

// The accessibility bus's address as the launcher gives it on the session
// bus, put into AT_SPI_BUS_ADDRESS, where the client looks for it
// (client_linux.cpp). The launcher's own answer is the one that holds on
// Wayland and X11 alike; an address already given there is kept.
void adoptLauncherAddress() {
    const char* given = std::getenv("AT_SPI_BUS_ADDRESS");
    if (given && *given) return;
    GDBusConnection* session = sessionBus();
    if (!session) return;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
        G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, STATUS_TIMEOUT_MS, nullptr, &error);
    if (failed(error) || !reply) return;
    const gchar* address = nullptr;
    g_variant_get(reply, "(&s)", &address);
    if (address && *address) g_setenv("AT_SPI_BUS_ADDRESS", address, TRUE);
    g_variant_unref(reply);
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

}  // namespace atspi

using namespace atspi;

bool axIsProcessTrusted() {
    // Without an address in the environment, libdbus would launch a new
    // session bus for the display; nothing is started then.
    if (!environmentHasBus()) return false;
    if (sessionBusConfigured() && readIsEnabled() != std::optional<bool>(true)) return false;
    return ensureStarted() && busConnected();
}

std::string axUntrustedReason() {
    if (!environmentHasBus())
        return "no session bus in the environment (DBUS_SESSION_BUS_ADDRESS and "
               "AT_SPI_BUS_ADDRESS are unset): run inside the desktop session";
    if (sessionBusConfigured()) {
        if (!sessionBus())
            return std::string("the session bus at ") + std::getenv("DBUS_SESSION_BUS_ADDRESS") +
                   " cannot be reached";
        const std::optional<bool> enabled = readIsEnabled();
        if (!enabled)
            return "the accessibility bus launcher (org.a11y.Bus) is not running on the session "
                   "bus: voxtrail prompt starts it";
        if (!*enabled)
            return "the accessibility switch is off (org.a11y.Status IsEnabled): voxtrail prompt "
                   "turns it on";
    }
    if (!ensureStarted() || !busConnected()) return "the accessibility bus cannot be reached";
    return "the accessibility bus was lost";
}

bool axIsProcessTrustedWithPrompt() {
    bool before = axIsProcessTrusted();
    writeIsEnabled();
    return before;
}

}  // namespace voxtrail
