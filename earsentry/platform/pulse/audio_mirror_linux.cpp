// The mirror of the server's state: brought up to date from the answers to
// info requests and from the subscription's events, and the listeners and
// observers told of a change once every request of a burst is answered.
#include <algorithm>
#include <cstring>

#include "earsentry/platform/pulse/audio_linux.h"

namespace earsentry::pulse {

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

void deliverWhenSettled() {
    if (outstanding > 0 || !mirror.loaded) return;
    publishWatching();
    deliver();
}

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

void streamsChanged() {
    pending.clients = true;
    pending.devices.insert(UNKNOWN_OBJECT);
}

namespace {

// How long a stream that stopped reading its source still counts as it did.
// PipeWire shows a stream that the session manager moves to another
// microphone as corked for up to about 1.3 ms, and keeps a source running for
// 10 to 40 ms after its last stream has gone; the grace period covers both
// with room to spare, and it is what the report of a real stop waits.
constexpr gint64 GRACE_US = 150 * 1000;
// Two things may take PipeWire longer than the grace period on a busy
// machine: starting the microphone that a moved recording has arrived on,
// which then counts only once it runs, and stopping the one a stream has
// left, which would otherwise look like a microphone that someone unseen
// reads. Until then, and for at most this long, the stream is held on: as a
// recording in the first case, as a mere reader of its old microphone in
// the second.
constexpr gint64 HOLD_LIMIT_US = 1000 * 1000;

guint graceTimer = 0;

bool heldNames(uint32_t clientIndex) {
    return std::any_of(mirror.held.begin(), mirror.held.end(),
                       [&](const HeldStream& h) { return h.stream.client == clientIndex; });
}

gboolean onGraceOver(gpointer);

// Whether the stream is a recording on a microphone that does not run yet.
bool awaitsItsSource(uint32_t index) {
    auto stream = mirror.streams.find(index);
    if (stream == mirror.streams.end() || !isRealRecording(stream->second)) return false;
    return mirror.sources.at(stream->second.source).state != PA_SOURCE_RUNNING;
}

bool stillRunning(uint32_t sourceIndex) {
    auto source = mirror.sources.find(sourceIndex);
    return source != mirror.sources.end() && source->second.state == PA_SOURCE_RUNNING;
}

void armGraceTimer() {
    if (graceTimer != 0 || mirror.held.empty()) return;
    gint64 wait = std::max<gint64>(0, mirror.held.front().untilUs - g_get_monotonic_time());
    graceTimer = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>((wait + 999) / 1000),
                                    onGraceOver, nullptr, nullptr);
}

// Lets the streams whose grace period is over go, with the clients that
// left meanwhile, and tells listeners and observers: what was held no
// longer counts.
gboolean onGraceOver(gpointer) {
    graceTimer = 0;
    gint64 now = g_get_monotonic_time();
    auto over = std::find_if(mirror.held.begin(), mirror.held.end(),
                             [&](const HeldStream& h) { return h.untilUs > now; });
    if (over != mirror.held.begin()) {
        std::vector<HeldStream> ended(mirror.held.begin(), over);
        mirror.held.erase(mirror.held.begin(), over);
        for (HeldStream& h : ended) {
            if (h.sourceStopped || now - h.sinceUs >= HOLD_LIMIT_US) continue;
            bool recording = h.recording && awaitsItsSource(h.index);
            if (recording || stillRunning(h.stream.source)) {
                h.recording = recording;
                h.untilUs = now + GRACE_US;
                mirror.held.push_back(h);
            }
        }
        for (auto it = mirror.departedClients.begin(); it != mirror.departedClients.end();) {
            if (heldNames(*it)) {
                ++it;
            } else {
                mirror.clients.erase(*it);
                it = mirror.departedClients.erase(it);
            }
        }
        streamsChanged();
        deliverWhenSettled();
    }
    armGraceTimer();
    return G_SOURCE_REMOVE;
}

}  // namespace

void holdStream(uint32_t index, const StreamRecord& before,
                const std::optional<StreamRecord>& after) {
    bool recording = isRealRecording(before);
    bool stops =
        !after || after->source != before.source || (recording && !isRealRecording(*after));
    if (!stops) return;
    gint64 now = g_get_monotonic_time();
    mirror.held.push_back(HeldStream{index, before, recording, false, now, now + GRACE_US});
    armGraceTimer();
}

void holdRecordingsOn(uint32_t sourceIndex) {
    gint64 now = g_get_monotonic_time();
    for (const auto& [index, stream] : mirror.streams) {
        if (stream.source != sourceIndex || !isRealRecording(stream)) continue;
        mirror.held.push_back(HeldStream{index, stream, true, true, now, now + GRACE_US});
    }
    armGraceTimer();
}

void releaseHolds() {
    if (graceTimer != 0) g_source_remove(graceTimer);
    graceTimer = 0;
    mirror.held.clear();
    for (uint32_t client : mirror.departedClients) mirror.clients.erase(client);
    mirror.departedClients.clear();
}

namespace {

// A claim that fitted more than one sandboxed process may fit one once a
// client has left: its process has most likely ended.
void identifyUnresolved() {
    for (auto& [index, client] : mirror.clients) {
        // A client that has left keeps what it was; its process is gone.
        if (!client.identity.unresolved || mirror.departedClients.count(index)) continue;
        client.identity = identifyProcess(client.claim);
        client.pid = client.identity.pid;
        if (client.pid && ownsStreams(index)) pending.clients = true;
    }
}

void noteDefaultChange(AudioObjectId before) {
    if (defaultDevice() != before) pending.defaultDevice = true;
}

}  // namespace

void onServerInfo(pa_context* c, const pa_server_info* info, void*) {
    if (c != context) return;
    if (info != nullptr) {
        AudioObjectId before = defaultDevice();
        mirror.defaultSourceName = info->default_source_name ? info->default_source_name : "";
        // pipewire-pulse names itself "PulseAudio (on PipeWire x.y.z)".
        mirror.pipewireServer =
            info->server_name != nullptr && std::strstr(info->server_name, "PipeWire") != nullptr;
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
    auto previous = mirror.sources.find(info->index);
    bool known = previous != mirror.sources.end();
    // PipeWire may tell that a microphone stopped running before it tells
    // that the recording on it has moved to another one; the recording must
    // not look stopped in between.
    if (known && previous->second.state == PA_SOURCE_RUNNING && info->state != PA_SOURCE_RUNNING) {
        holdRecordingsOn(info->index);
    }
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
    mirror.departedClients.erase(info->index);
    ClientRecord record;
    record.applicationId = propText(info->proplist, PA_PROP_APPLICATION_ID);
    record.applicationName = propText(info->proplist, PA_PROP_APPLICATION_NAME);
    record.claim = processClaim(info->proplist, mirror.pipewireServer);
    // The process is checked once, while it certainly still runs; a client
    // whose properties change keeps what was found for the same claim.
    auto known = mirror.clients.find(info->index);
    if (known != mirror.clients.end() && known->second.claim == record.claim) {
        record.identity = known->second.identity;
    } else {
        record.identity = identifyProcess(record.claim);
    }
    record.pid = record.identity.pid;
    mirror.clients[info->index] = std::move(record);
    if (ownsStreams(info->index)) pending.clients = true;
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
                // Its streams no longer read it: they move, or go.
                for (const auto& [stream, record] : mirror.streams) {
                    if (record.source == index) holdStream(stream, record, std::nullopt);
                }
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
                // A client whose recording is held stays until the grace
                // period ends, so that the process is still listed.
                if (heldNames(index)) {
                    mirror.departedClients.insert(index);
                } else {
                    mirror.clients.erase(index);
                }
                identifyUnresolved();
            } else {
                track(pa_context_get_client_info(c, index, onClientInfo, nullptr));
            }
            break;
        case PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT:
            if (removed) {
                if (auto gone = mirror.streams.find(index); gone != mirror.streams.end()) {
                    holdStream(index, gone->second, std::nullopt);
                    mirror.streams.erase(gone);
                }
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

}  // namespace earsentry::pulse
