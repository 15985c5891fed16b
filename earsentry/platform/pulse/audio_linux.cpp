// earsentry's audio backend on Linux: the seam's audio operations, answered
// from a mirror of a PulseAudio server (or PipeWire's pulse server) kept
// current by a subscription (see audio_linux.h for how the files divide the
// work).
//
// Reads never wait for the server: they answer from the mirror, and fail while
// the mirror is not loaded (not yet connected, or the server is gone). The only
// exception is the very first read of the run, which waits a bounded time for
// the first full load so that the first line describes the real state.
//
// libpulse runs on a GLib main context of its own, which a small source on the
// default context drives. Normally that is the same as running it on the
// default context; the difference is that the first read can iterate the
// private context alone while it waits, without running any other work of the
// program's queue in the middle of the task that reads.
#include "earsentry/platform/pulse/audio_linux.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace earsentry {

using namespace pulse;

namespace {

// How long the first read of the run waits for the server's initial state.
constexpr gint64 FIRST_LOAD_WAIT_US = 500 * 1000;
// How the pulse ALSA plugin names its clients: "ALSA plug-in [<program>]".
constexpr std::string_view ALSA_PLUGIN_NAME = "ALSA plug-in [";

bool started = false;
bool firstReadDone = false;
GMainContext* pulseContext = nullptr;

// The source on the default context that runs the private one.
std::vector<GPollFD> driverFds;
gint driverPriority = 0;
bool driverChecked = false;
// Bumped by every wait of the first read; a prepare from an older round is
// stale because the wait has already run the private context.
unsigned driverRound = 0;
unsigned driverPreparedRound = 0;

// ---- the private main context, driven from the default one -------------

bool samePolls(const std::vector<GPollFD>& a, const std::vector<GPollFD>& b) {
    return std::equal(
        a.begin(), a.end(), b.begin(), b.end(),
        [](const GPollFD& x, const GPollFD& y) { return x.fd == y.fd && x.events == y.events; });
}

gboolean driverPrepare(GSource* source, gint* timeout) {
    driverChecked = false;
    driverPreparedRound = driverRound;
    gboolean ready = g_main_context_prepare(pulseContext, &driverPriority);
    std::vector<GPollFD> wanted(std::max<size_t>(driverFds.size(), 4));
    gint count;
    while ((count = g_main_context_query(pulseContext, driverPriority, timeout, wanted.data(),
                                         static_cast<gint>(wanted.size()))) >
           static_cast<gint>(wanted.size())) {
        wanted.resize(static_cast<size_t>(count));
    }
    wanted.resize(static_cast<size_t>(count));
    // Changing the descriptors of a source wakes the context that polls it,
    // so they are swapped only when the audio connection's set changed;
    // otherwise the default context would never sleep.
    if (!samePolls(wanted, driverFds)) {
        for (GPollFD& fd : driverFds) g_source_remove_poll(source, &fd);
        driverFds = std::move(wanted);
        for (GPollFD& fd : driverFds) g_source_add_poll(source, &fd);
    }
    return ready;
}

gboolean driverCheck(GSource*) {
    if (driverPreparedRound != driverRound) return FALSE;
    driverChecked = true;
    return g_main_context_check(pulseContext, driverPriority, driverFds.data(),
                                static_cast<gint>(driverFds.size()));
}

gboolean driverDispatch(GSource*, GSourceFunc, gpointer) {
    if (driverPreparedRound != driverRound) return G_SOURCE_CONTINUE;
    if (!driverChecked) {
        g_main_context_check(pulseContext, driverPriority, driverFds.data(),
                             static_cast<gint>(driverFds.size()));
    }
    g_main_context_dispatch(pulseContext);
    return G_SOURCE_CONTINUE;
}

GSourceFuncs driverFuncs = {driverPrepare, driverCheck, driverDispatch, nullptr, nullptr, nullptr};

void ensureStarted() {
    if (started) return;
    started = true;
    pulseContext = g_main_context_new();
    g_main_context_acquire(pulseContext);
    GSource* driver = g_source_new(&driverFuncs, sizeof(GSource));
    g_source_set_name(driver, "earsentry audio server");
    g_source_attach(driver, nullptr);
    g_source_unref(driver);
    mainloop = pa_glib_mainloop_new(pulseContext);
    connect();
}

gboolean onWaitOver(gpointer flag) {
    *static_cast<bool*>(flag) = true;
    return G_SOURCE_REMOVE;
}

// The first read of the run waits, a bounded time, for the server's first
// state, running only the audio connection meanwhile. A missing server fails
// the connection at once, so only a slow server costs the wait.
void awaitFirstLoad() {
    if (firstReadDone) return;
    firstReadDone = true;
    if (mirror.loaded || context == nullptr) return;
    ++driverRound;
    bool over = false;
    GSource* timeout = g_timeout_source_new(static_cast<guint>(FIRST_LOAD_WAIT_US / 1000));
    g_source_set_callback(timeout, onWaitOver, &over, nullptr);
    g_source_attach(timeout, pulseContext);
    while (!over && !mirror.loaded && context != nullptr)
        g_main_context_iteration(pulseContext, TRUE);
    g_source_destroy(timeout);
    g_source_unref(timeout);
}

// Answers a read from the mirror: absent when the mirror is not loaded or
// the object or property does not exist.
std::optional<std::vector<uint32_t>> readValues(AudioObjectId object,
                                                const PropertyAddress& address) {
    ensureStarted();
    awaitFirstLoad();
    if (!mirror.loaded || address.scope != SCOPE_GLOBAL || address.element != ELEMENT_MAIN) {
        return std::nullopt;
    }
    return propertyValues(object, address.selector);
}

}  // namespace

OsStatus audioGetPropertyDataSize(AudioObjectId object, const PropertyAddress& address,
                                  uint32_t& size) {
    std::optional<std::vector<uint32_t>> values = readValues(object, address);
    if (!values) return STATUS_FAILED;
    size = static_cast<uint32_t>(values->size() * sizeof(uint32_t));
    return NO_ERR;
}

OsStatus audioGetPropertyData(AudioObjectId object, const PropertyAddress& address,
                              uint32_t& ioSize, void* buffer) {
    std::optional<std::vector<uint32_t>> values = readValues(object, address);
    if (!values) return STATUS_FAILED;
    bool isList = object == SYSTEM_OBJECT && address.selector == SELECTOR_PROCESS_OBJECTS;
    size_t fits = ioSize / sizeof(uint32_t);
    if (!isList && fits < 1) return STATUS_FAILED;
    size_t count = std::min(fits, values->size());
    if (count > 0) std::memcpy(buffer, values->data(), count * sizeof(uint32_t));
    ioSize = static_cast<uint32_t>(count * sizeof(uint32_t));
    return NO_ERR;
}

Listener listenerCreate(std::function<void()> callback) {
    return std::make_shared<ListenerImpl>(ListenerImpl{std::move(callback)});
}

OsStatus audioAddPropertyListener(AudioObjectId object, const PropertyAddress& address,
                                  const Queue& queue, const Listener& listener) {
    ensureStarted();
    if (object == UNKNOWN_OBJECT || !listener) return STATUS_FAILED;
    registrations.push_back(Registration{object, address, queue, listener});
    publishWatching();
    return NO_ERR;
}

OsStatus audioRemovePropertyListener(AudioObjectId object, const PropertyAddress& address,
                                     const Queue& queue, const Listener& listener) {
    ensureStarted();
    auto match =
        std::find_if(registrations.begin(), registrations.end(), [&](const Registration& r) {
            return r.object == object && r.address.selector == address.selector &&
                   r.address.scope == address.scope && r.address.element == address.element &&
                   r.queue == queue && r.listener == listener;
        });
    if (match == registrations.end()) return STATUS_FAILED;
    registrations.erase(match);
    publishWatching();
    return NO_ERR;
}

void audioObserveClients(const Queue& queue, std::function<void()> onChange) {
    ensureStarted();
    observers.push_back(Observer{queue, std::move(onChange)});
}

std::optional<RunningApp> runningApplication(int32_t pid) {
    ensureStarted();
    // Of the clients a process holds, the one that records speaks for it.
    const ClientRecord* best = nullptr;
    int bestRank = -1;
    for (const auto& [index, client] : mirror.clients) {
        if (client.pid != pid) continue;
        int rank = recordsInput(index) ? 2 : ownsStreams(index) ? 1 : 0;
        if (rank > bestRank) {
            best = &client;
            bestRank = rank;
        }
    }
    if (best == nullptr) return std::nullopt;
    // A Flatpak application's id is the sandbox's, which the application
    // cannot choose, and a desktop entry's is what the desktop names the
    // application by; either stands before whatever id the client names,
    // and the entry's name before the client's.
    const ProcessIdentity& identity = best->identity;
    RunningApp app{identity.flatpakId ? identity.flatpakId : identity.desktopId,
                   identity.desktopName ? identity.desktopName : best->applicationName};
    if (!app.bundleIdentifier) app.bundleIdentifier = best->applicationId;
    // The ALSA plugin names every client after itself, with the file name
    // of the program's executable in brackets, which names the application.
    if (app.localizedName && app.localizedName->starts_with(ALSA_PLUGIN_NAME) &&
        app.localizedName->ends_with(']')) {
        std::string program = app.localizedName->substr(
            ALSA_PLUGIN_NAME.size(), app.localizedName->size() - ALSA_PLUGIN_NAME.size() - 1);
        app.localizedName = program.empty() ? std::nullopt : std::optional(program);
    }
    return app;
}

std::optional<std::string> processPath(int32_t pid) {
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    std::vector<char> buffer(4096, '\0');
    ssize_t length = readlink(link.c_str(), buffer.data(), buffer.size() - 1);
    if (length <= 0) return std::nullopt;
    std::string path(buffer.data(), std::strlen(buffer.data()));
    // The kernel marks the executable of a process whose file has been
    // replaced or removed by appending this to its former path. A file that
    // really has such a name still exists under it.
    constexpr std::string_view DELETED = " (deleted)";
    if (path.ends_with(DELETED) && access(path.c_str(), F_OK) != 0) {
        path.resize(path.size() - DELETED.size());
    }
    return path;
}

}  // namespace earsentry
