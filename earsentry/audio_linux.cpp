// The audio half of earsentry's Linux backend: the audio object properties,
// their listeners and the client registry, answered from a mirror of a
// PulseAudio server (or PipeWire's pulse server) kept current by a
// subscription.
//
// Objects. The system object is 1; each source is a device whose id is its
// server index plus DEVICE_ID_BASE, and each client that owns source outputs
// is a process object whose id is its index plus PROCESS_ID_BASE, so that
// devices and processes never share an id and no id is 0 or 1.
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
#include <glib.h>
#include <pulse/glib-mainloop.h>
#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "earsentry/platform.h"
#include "earsentry/property.h"

namespace earsentry {

struct ListenerImpl {
    std::function<void()> callback;
};

namespace {

constexpr AudioObjectId DEVICE_ID_BASE = 0x100;
constexpr AudioObjectId PROCESS_ID_BASE = 0x40000000;

// How long the first read of the run waits for the server's initial state.
constexpr gint64 FIRST_LOAD_WAIT_US = 500 * 1000;
// Reconnection backoff: the first retry comes quickly, later ones double up to
// the cap. The cap keeps a returning server noticed within a second while a
// missing one costs one failed connect per interval.
constexpr pa_usec_t RETRY_FIRST_US = 100 * 1000;
constexpr pa_usec_t RETRY_MAX_US = 500 * 1000;

// The stream connection's request for the list of all streams, told apart
// from a request for one stream by an index that no stream has.
constexpr uint32_t LIST_REQUEST = PA_INVALID_INDEX;

// The client property through which earsentry shows its listener
// registrations to anyone who lists the server's clients (pactl list clients).
constexpr const char* WATCHING_PROPERTY = "earsentry.watching";

struct SourceRecord {
    std::string name;
    bool isMonitor = false;
    pa_source_state_t state = PA_SOURCE_INVALID_STATE;
};

struct ClientRecord {
    std::optional<int32_t> pid;
    std::optional<std::string> applicationId;
    std::optional<std::string> applicationName;
};

struct StreamRecord {
    uint32_t source = PA_INVALID_INDEX;
    uint32_t client = PA_INVALID_INDEX;
    bool corked = false;
    bool levelMeter = false;
};

struct Mirror {
    bool loaded = false;
    std::string defaultSourceName;
    std::map<uint32_t, SourceRecord> sources;
    std::map<uint32_t, ClientRecord> clients;
    std::map<uint32_t, StreamRecord> streams;
    // Streams that exist but whose description cannot be read: the server
    // answers for them with a property longer than libpulse accepts, which
    // costs the connection that asked.
    std::set<uint32_t> unreadableStreams;
    // The last list of streams broke off at such a stream, so there may be
    // streams that the mirror does not know.
    bool streamsIncomplete = false;
};

struct Registration {
    AudioObjectId object = 0;
    PropertyAddress address;
    Queue queue;
    Listener listener;
};

struct Observer {
    Queue queue;
    std::function<void()> onChange;
};

// What changed since the last delivery of notifications.
struct Pending {
    bool everything = false;
    bool defaultDevice = false;
    bool clients = false;
    std::set<AudioObjectId> devices;
};

bool started = false;
GMainContext* pulseContext = nullptr;
pa_glib_mainloop* mainloop = nullptr;
pa_context* context = nullptr;
pa_time_event* retryTimer = nullptr;
pa_usec_t retryDelay = RETRY_FIRST_US;
// Info requests sent and not yet answered. Notifications wait until it is 0,
// so that listeners see the state after a burst of events, not halfway.
int outstanding = 0;
bool firstReadDone = false;
Mirror mirror;
Pending pending;
std::vector<Registration> registrations;
std::vector<Observer> observers;
std::string publishedWatching;

// Streams are described on a connection of their own: a stream whose
// description libpulse refuses ends the connection that asked for it, and
// that must not take the subscription and everything else with it.
pa_context* streamContext = nullptr;
pa_time_event* streamRetryTimer = nullptr;
pa_usec_t streamRetryDelay = RETRY_FIRST_US;
// The requests sent on it and not yet answered, oldest first: a stream index
// or LIST_REQUEST. The server answers in order, so the oldest one is the
// one whose answer broke the connection.
std::deque<uint32_t> streamRequests;
// Requests to send once the stream connection is ready.
std::set<uint32_t> streamsToFetch;
// Whether the first list of streams of this server connection has ended,
// whole or broken off; the mirror is not loaded before.
bool streamsListed = false;
// The streams named by the list under way, and those removed meanwhile,
// whose entries in an answer written before their removal are stale.
std::set<uint32_t> listedNow;
std::set<uint32_t> removedDuringList;

// The source on the default context that runs the private one.
std::vector<GPollFD> driverFds;
gint driverPriority = 0;
bool driverChecked = false;
// Bumped by every wait of the first read; a prepare from an older round is
// stale because the wait has already run the private context.
unsigned driverRound = 0;
unsigned driverPreparedRound = 0;

// ---- derived values ----------------------------------------------------

std::optional<std::string> propText(const pa_proplist* props, const char* key) {
    const char* value = props ? pa_proplist_gets(props, key) : nullptr;
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::optional<int32_t> propPid(const pa_proplist* props) {
    std::optional<std::string> text = propText(props, PA_PROP_APPLICATION_PROCESS_ID);
    if (!text || text->empty()) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text->c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(value);
}

AudioObjectId deviceId(uint32_t sourceIndex) { return DEVICE_ID_BASE + sourceIndex; }
AudioObjectId processId(uint32_t clientIndex) { return PROCESS_ID_BASE + clientIndex; }

std::optional<uint32_t> sourceIndexOf(AudioObjectId object) {
    if (object < DEVICE_ID_BASE || object >= PROCESS_ID_BASE) return std::nullopt;
    return object - DEVICE_ID_BASE;
}

std::optional<uint32_t> clientIndexOf(AudioObjectId object) {
    if (object < PROCESS_ID_BASE) return std::nullopt;
    return object - PROCESS_ID_BASE;
}

// The default source when it is a microphone. When it is the monitor of a
// sink, or missing, the first microphone stands in for it: whether input is
// running does not depend on which microphone is asked, and a recording must
// count even while the default source is no microphone at all.
AudioObjectId defaultDevice() {
    for (const auto& [index, source] : mirror.sources) {
        if (source.name == mirror.defaultSourceName && !source.isMonitor) return deviceId(index);
    }
    for (const auto& [index, source] : mirror.sources) {
        if (!source.isMonitor) return deviceId(index);
    }
    return 0;
}

// A stream that records from a microphone on behalf of someone: level meters
// (which volume-control windows open on every source), corked streams and
// recordings of what a sink plays do not count.
bool isRealRecording(const StreamRecord& stream) {
    if (stream.corked || stream.levelMeter) return false;
    auto source = mirror.sources.find(stream.source);
    return source != mirror.sources.end() && !source->second.isMonitor;
}

bool recordsFrom(uint32_t sourceIndex) {
    return std::any_of(mirror.streams.begin(), mirror.streams.end(), [&](const auto& entry) {
        return entry.second.source == sourceIndex && isRealRecording(entry.second);
    });
}

// Whether the server records from any microphone. A stream counts whichever
// microphone it reads and whoever its client claims to be, so that a
// recorder that cannot be listed still makes input active. Streams that
// cannot be read, or may exist unseen, leave only the source's state to go
// by: a running microphone then counts as recorded from.
bool inputRunning() {
    bool unseen = mirror.streamsIncomplete || !mirror.unreadableStreams.empty();
    return std::any_of(mirror.sources.begin(), mirror.sources.end(), [&](const auto& entry) {
        const SourceRecord& source = entry.second;
        if (source.isMonitor || source.state != PA_SOURCE_RUNNING) return false;
        return unseen || recordsFrom(entry.first);
    });
}

bool sourceHasStreams(uint32_t sourceIndex) {
    return std::any_of(mirror.streams.begin(), mirror.streams.end(),
                       [&](const auto& entry) { return entry.second.source == sourceIndex; });
}

bool ownsStreams(uint32_t clientIndex) {
    return std::any_of(mirror.streams.begin(), mirror.streams.end(),
                       [&](const auto& entry) { return entry.second.client == clientIndex; });
}

bool recordsInput(uint32_t clientIndex) {
    return std::any_of(mirror.streams.begin(), mirror.streams.end(), [&](const auto& entry) {
        return entry.second.client == clientIndex && isRealRecording(entry.second);
    });
}

// Clients that claim the same process id are one process; a client without
// a process id stands alone.
bool sameProcess(uint32_t a, const ClientRecord& clientA, uint32_t b, const ClientRecord& clientB) {
    return clientA.pid ? clientA.pid == clientB.pid : a == b;
}

// The clients of a process that own streams; the first of them, by index,
// names the process object.
std::vector<uint32_t> processClients(uint32_t clientIndex, const ClientRecord& client) {
    std::vector<uint32_t> found;
    for (const auto& [index, other] : mirror.clients) {
        if (ownsStreams(index) && sameProcess(clientIndex, client, index, other))
            found.push_back(index);
    }
    return found;
}

std::vector<AudioObjectId> processObjects() {
    std::vector<AudioObjectId> ids;
    for (const auto& [index, client] : mirror.clients) {
        std::vector<uint32_t> group = processClients(index, client);
        if (!group.empty() && group.front() == index) ids.push_back(processId(index));
    }
    return ids;
}

// The values of one property as 32-bit words, or absent when the object or
// the property does not exist.
std::optional<std::vector<uint32_t>> propertyValues(AudioObjectId object, uint32_t selector) {
    if (object == SYSTEM_OBJECT) {
        if (selector == SELECTOR_DEFAULT_INPUT) return std::vector<uint32_t>{defaultDevice()};
        if (selector == SELECTOR_PROCESS_OBJECTS) return processObjects();
        return std::nullopt;
    }
    if (std::optional<uint32_t> index = sourceIndexOf(object)) {
        auto source = mirror.sources.find(*index);
        if (source == mirror.sources.end() || selector != SELECTOR_DEVICE_RUNNING)
            return std::nullopt;
        return std::vector<uint32_t>{inputRunning() ? 1u : 0u};
    }
    if (std::optional<uint32_t> index = clientIndexOf(object)) {
        auto client = mirror.clients.find(*index);
        if (client == mirror.clients.end()) return std::nullopt;
        std::vector<uint32_t> group = processClients(*index, client->second);
        if (group.empty() || group.front() != *index) return std::nullopt;
        if (selector == SELECTOR_PROCESS_RUNNING_INPUT) {
            return std::vector<uint32_t>{
                std::any_of(group.begin(), group.end(), recordsInput) ? 1u : 0u};
        }
        if (selector == SELECTOR_PROCESS_PID && client->second.pid) {
            return std::vector<uint32_t>{static_cast<uint32_t>(*client->second.pid)};
        }
    }
    return std::nullopt;
}

// ---- notifications -----------------------------------------------------

void publishWatching();

void deliver() {
#ifdef EARSENTRY_POLL_ONLY
    // The latency experiment's variant: listeners and observers never hear
    // of a change, so only the program's poll reports it.
    pending = Pending{};
    return;
#endif
    bool everything = pending.everything;
    for (const Registration& r : registrations) {
        bool due = everything;
        if (r.address.selector == SELECTOR_DEFAULT_INPUT && r.object == SYSTEM_OBJECT) {
            due = due || pending.defaultDevice;
        } else if (r.address.selector == SELECTOR_DEVICE_RUNNING) {
            // Every device reads whether the server records from any
            // microphone, so any change of sources or streams concerns all.
            due = due || !pending.devices.empty() || pending.clients;
        }
        if (due) queueAsync(r.queue, r.listener->callback);
    }
    if (everything || pending.clients) {
        for (const Observer& o : observers) queueAsync(o.queue, o.onChange);
    }
    pending = Pending{};
}

// Delivers once the mirror has settled: every request answered.
void deliverWhenSettled() {
    if (outstanding > 0 || !mirror.loaded) return;
    publishWatching();
    deliver();
}

// ---- the mirror --------------------------------------------------------

void settle() {
    if (outstanding > 0) return;
    if (!mirror.loaded && streamsListed) {
        mirror.loaded = true;
        retryDelay = RETRY_FIRST_US;
        pending.everything = true;
    }
    deliverWhenSettled();
}

void requestDone() {
    if (outstanding > 0) --outstanding;
    settle();
}

void track(pa_operation* operation) {
    if (operation == nullptr) return;
    ++outstanding;
    pa_operation_unref(operation);
}

void onStreamInfo(pa_context* c, const pa_source_output_info* info, int eol, void*);

// Asks the stream connection for one stream, or for the list of all; while
// it is not ready, the request waits for it.
void requestStreams(uint32_t index) {
    if (std::find(streamRequests.begin(), streamRequests.end(), index) != streamRequests.end() &&
        index == LIST_REQUEST) {
        return;
    }
    if (streamContext == nullptr || pa_context_get_state(streamContext) != PA_CONTEXT_READY) {
        streamsToFetch.insert(index);
        return;
    }
    pa_operation* operation =
        index == LIST_REQUEST
            ? pa_context_get_source_output_info_list(streamContext, onStreamInfo, nullptr)
            : pa_context_get_source_output_info(streamContext, index, onStreamInfo, nullptr);
    if (operation == nullptr) {
        streamsToFetch.insert(index);
        return;
    }
    if (index == LIST_REQUEST) {
        listedNow.clear();
        removedDuringList.clear();
    }
    streamRequests.push_back(index);
    track(operation);
}

void streamsChanged() {
    pending.clients = true;
    pending.devices.insert(UNKNOWN_OBJECT);
}

// The end of a list of streams. A whole list is the truth: what it did not
// name is gone, and no stream is left unread. One that broke off only adds
// what it named to what was known.
void finishList(bool whole) {
    if (whole) {
        for (auto it = mirror.streams.begin(); it != mirror.streams.end();) {
            it = listedNow.count(it->first) ? std::next(it) : mirror.streams.erase(it);
        }
        mirror.unreadableStreams.clear();
        mirror.streamsIncomplete = false;
    } else {
        mirror.streamsIncomplete = true;
    }
    streamsListed = true;
    listedNow.clear();
    removedDuringList.clear();
    streamsChanged();
}

void noteDefaultChange(AudioObjectId before) {
    if (defaultDevice() != before) pending.defaultDevice = true;
}

void onServerInfo(pa_context* c, const pa_server_info* info, void*) {
    if (c != context) return;
    if (info != nullptr) {
        AudioObjectId before = defaultDevice();
        mirror.defaultSourceName = info->default_source_name ? info->default_source_name : "";
        noteDefaultChange(before);
    }
    requestDone();
}

void onSourceInfo(pa_context* c, const pa_source_info* info, int eol, void*) {
    if (c != context) return;
    if (eol != 0) {
        requestDone();
        return;
    }
    AudioObjectId before = defaultDevice();
    bool known = mirror.sources.count(info->index) > 0;
    mirror.sources[info->index] = SourceRecord{
        info->name ? info->name : "", info->monitor_of_sink != PA_INVALID_INDEX, info->state};
    pending.devices.insert(deviceId(info->index));
    // Streams on a source that was not known yet did not count until now.
    if (!known && sourceHasStreams(info->index)) pending.clients = true;
    noteDefaultChange(before);
}

void onClientInfo(pa_context* c, const pa_client_info* info, int eol, void*) {
    if (c != context) return;
    if (eol != 0) {
        requestDone();
        return;
    }
    mirror.clients[info->index] =
        ClientRecord{propPid(info->proplist), propText(info->proplist, PA_PROP_APPLICATION_ID),
                     propText(info->proplist, PA_PROP_APPLICATION_NAME)};
    if (ownsStreams(info->index)) pending.clients = true;
}

void onStreamInfo(pa_context* c, const pa_source_output_info* info, int eol, void*) {
    if (c != streamContext) return;
    bool listing = !streamRequests.empty() && streamRequests.front() == LIST_REQUEST;
    if (eol != 0) {
        if (!streamRequests.empty()) streamRequests.pop_front();
        if (listing) finishList(eol > 0);
        requestDone();
        return;
    }
    if (listing) {
        if (removedDuringList.count(info->index)) return;
        listedNow.insert(info->index);
    }
    mirror.unreadableStreams.erase(info->index);
    auto old = mirror.streams.find(info->index);
    if (old != mirror.streams.end()) pending.devices.insert(deviceId(old->second.source));
    bool peaks = info->resample_method && std::strcmp(info->resample_method, "peaks") == 0;
    std::optional<std::string> monitor = propText(info->proplist, "stream.monitor");
    mirror.streams[info->index] =
        StreamRecord{info->source, info->client, info->corked != 0, peaks || monitor == "true"};
    pending.devices.insert(deviceId(info->source));
    pending.clients = true;
}

void onEvent(pa_context* c, pa_subscription_event_type_t type, uint32_t index, void*) {
    if (c != context) return;
    unsigned facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    bool removed = (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE;
    AudioObjectId before = defaultDevice();
    switch (facility) {
        case PA_SUBSCRIPTION_EVENT_SERVER:
            track(pa_context_get_server_info(c, onServerInfo, nullptr));
            break;
        case PA_SUBSCRIPTION_EVENT_SOURCE:
            if (removed) {
                mirror.sources.erase(index);
                pending.devices.insert(deviceId(index));
                if (sourceHasStreams(index)) pending.clients = true;
            } else {
                track(pa_context_get_source_info_by_index(c, index, onSourceInfo, nullptr));
            }
            break;
        case PA_SUBSCRIPTION_EVENT_CLIENT:
            if (removed) {
                if (ownsStreams(index)) pending.clients = true;
                mirror.clients.erase(index);
            } else {
                track(pa_context_get_client_info(c, index, onClientInfo, nullptr));
            }
            break;
        case PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT:
            if (removed) {
                mirror.streams.erase(index);
                mirror.unreadableStreams.erase(index);
                streamsToFetch.erase(index);
                if (std::find(streamRequests.begin(), streamRequests.end(), LIST_REQUEST) !=
                    streamRequests.end()) {
                    removedDuringList.insert(index);
                }
                streamsChanged();
                // A stream that leaves may be the one that broke the last
                // list off; try again to learn what is unseen.
                if (mirror.streamsIncomplete) requestStreams(LIST_REQUEST);
            } else if (!mirror.unreadableStreams.count(index)) {
                requestStreams(index);
            }
            break;
        default:
            break;
    }
    noteDefaultChange(before);
    deliverWhenSettled();
}

// ---- connection --------------------------------------------------------

void connect();
void connectStreams();

void onRetry(pa_mainloop_api* api, pa_time_event* event, const struct timeval*, void*) {
    api->time_free(event);
    retryTimer = nullptr;
    connect();
}

void scheduleRetry() {
    if (retryTimer != nullptr) return;
    pa_mainloop_api* api = pa_glib_mainloop_get_api(mainloop);
    struct timeval when;
    pa_timeval_add(pa_gettimeofday(&when), retryDelay);
    retryTimer = api->time_new(api, &when, onRetry, nullptr);
    retryDelay = std::min(retryDelay * 2, RETRY_MAX_US);
}

void onStreamContextState(pa_context* c, void*);

void onStreamRetry(pa_mainloop_api* api, pa_time_event* event, const struct timeval*, void*) {
    api->time_free(event);
    streamRetryTimer = nullptr;
    connectStreams();
}

void scheduleStreamRetry() {
    if (streamRetryTimer != nullptr) return;
    pa_mainloop_api* api = pa_glib_mainloop_get_api(mainloop);
    struct timeval when;
    pa_timeval_add(pa_gettimeofday(&when), streamRetryDelay);
    streamRetryTimer = api->time_new(api, &when, onStreamRetry, nullptr);
    streamRetryDelay = std::min(streamRetryDelay * 2, RETRY_MAX_US);
}

void dropStreamContext() {
    if (streamContext == nullptr) return;
    pa_context* c = streamContext;
    streamContext = nullptr;
    pa_context_set_state_callback(c, nullptr, nullptr);
    pa_context_disconnect(c);
    pa_context_unref(c);
}

// The stream connection ended while the server stays: the oldest request
// broke it. A stream that could not be described stays known as a stream
// that records from somewhere; a list that broke off keeps what it named.
// The other requests are asked again on a new stream connection.
void streamConnectionLost() {
    if (streamContext == nullptr) return;
    bool refused = pa_context_errno(streamContext) == PA_ERR_PROTOCOL;
    dropStreamContext();
    outstanding -= std::min<int>(outstanding, static_cast<int>(streamRequests.size()));
    if (!streamRequests.empty()) {
        uint32_t culprit = streamRequests.front();
        if (refused) streamRequests.pop_front();
        if (refused && culprit == LIST_REQUEST) {
            finishList(false);
        } else if (refused) {
            mirror.streams.erase(culprit);
            mirror.unreadableStreams.insert(culprit);
            streamsChanged();
        }
        streamsToFetch.insert(streamRequests.begin(), streamRequests.end());
        streamRequests.clear();
    }
    if (context != nullptr) scheduleStreamRetry();
    settle();
}

void onStreamContextState(pa_context* c, void*) {
    if (c != streamContext) return;
    switch (pa_context_get_state(c)) {
        case PA_CONTEXT_READY: {
            streamRetryDelay = RETRY_FIRST_US;
            std::set<uint32_t> wanted;
            wanted.swap(streamsToFetch);
            if (wanted.count(LIST_REQUEST)) requestStreams(LIST_REQUEST);
            for (uint32_t index : wanted) {
                if (index != LIST_REQUEST) requestStreams(index);
            }
            settle();
            break;
        }
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            streamConnectionLost();
            break;
        default:
            break;
    }
}

void connectStreams() {
    if (context == nullptr || streamContext != nullptr) return;
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "earsentry streams");
    streamContext = pa_context_new_with_proplist(pa_glib_mainloop_get_api(mainloop),
                                                 "earsentry streams", props);
    pa_proplist_free(props);
    if (streamContext == nullptr) {
        scheduleStreamRetry();
        return;
    }
    pa_context_set_state_callback(streamContext, onStreamContextState, nullptr);
    if (pa_context_connect(streamContext, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        streamConnectionLost();
    }
}

// The server went away or never answered: forget everything, let every
// listener re-read (the reads now fail, so the program reports nothing
// active), and try again later.
void connectionLost() {
    if (context == nullptr) return;
    pa_context* c = context;
    context = nullptr;
    pa_context_set_state_callback(c, nullptr, nullptr);
    pa_context_set_subscribe_callback(c, nullptr, nullptr);
    pa_context_disconnect(c);
    pa_context_unref(c);
    dropStreamContext();
    if (streamRetryTimer != nullptr) {
        pa_mainloop_api* api = pa_glib_mainloop_get_api(mainloop);
        api->time_free(streamRetryTimer);
        streamRetryTimer = nullptr;
    }
    streamRetryDelay = RETRY_FIRST_US;
    streamRequests.clear();
    streamsToFetch.clear();
    streamsListed = false;
    bool wasLoaded = mirror.loaded;
    mirror = Mirror{};
    outstanding = 0;
    publishedWatching.clear();
    pending = Pending{};
    if (wasLoaded) {
        pending.everything = true;
        deliver();
    }
    scheduleRetry();
}

void onContextState(pa_context* c, void*) {
    if (c != context) return;
    switch (pa_context_get_state(c)) {
        case PA_CONTEXT_READY: {
            pa_context_set_subscribe_callback(c, onEvent, nullptr);
            pa_operation* subscribed = pa_context_subscribe(
                c,
                static_cast<pa_subscription_mask_t>(
                    PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SOURCE |
                    PA_SUBSCRIPTION_MASK_CLIENT | PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT),
                nullptr, nullptr);
            if (subscribed != nullptr) pa_operation_unref(subscribed);
            track(pa_context_get_server_info(c, onServerInfo, nullptr));
            track(pa_context_get_source_info_list(c, onSourceInfo, nullptr));
            track(pa_context_get_client_info_list(c, onClientInfo, nullptr));
            if (outstanding == 0) {
                connectionLost();
                break;
            }
            requestStreams(LIST_REQUEST);
            connectStreams();
            break;
        }
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            connectionLost();
            break;
        default:
            break;
    }
}

void connect() {
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "earsentry");
    context = pa_context_new_with_proplist(pa_glib_mainloop_get_api(mainloop), "earsentry", props);
    pa_proplist_free(props);
    if (context == nullptr) {
        scheduleRetry();
        return;
    }
    pa_context_set_state_callback(context, onContextState, nullptr);
    // Without a server, fail at once and retry on our own schedule rather
    // than have the library start one.
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) connectionLost();
}

// Names what earsentry listens to, so that the server's client list shows it:
// "dIn@system" for the default-input listener and "gone@<source name>" per
// device registration, one word per registration.
std::string watchingText() {
    std::vector<std::string> words;
    for (const Registration& r : registrations) {
        std::string word;
        if (r.object == SYSTEM_OBJECT) {
            word = "system";
        } else if (std::optional<uint32_t> index = sourceIndexOf(r.object);
                   index && mirror.sources.count(*index)) {
            word = mirror.sources[*index].name;
        } else {
            word = "#" + std::to_string(r.object);
        }
        uint32_t s = r.address.selector;
        std::string selector{static_cast<char>(s >> 24), static_cast<char>(s >> 16),
                             static_cast<char>(s >> 8), static_cast<char>(s)};
        while (!selector.empty() && selector.back() == ' ') selector.pop_back();
        words.push_back(selector + "@" + word);
    }
    std::sort(words.begin(), words.end());
    std::string text;
    for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
    return text;
}

void publishWatching() {
    if (context == nullptr || !mirror.loaded) return;
    std::string text = watchingText();
    if (text == publishedWatching) return;
    publishedWatching = text;
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, WATCHING_PROPERTY, text.c_str());
    pa_operation* o =
        pa_context_proplist_update(context, PA_UPDATE_REPLACE, props, nullptr, nullptr);
    if (o != nullptr) pa_operation_unref(o);
    pa_proplist_free(props);
}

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
    return RunningApp{best->applicationId, best->applicationName};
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
