// The mirror of the server's state: brought up to date from the answers to
// info requests and from the subscription's events, and the listeners and
// observers told of a change once every request of a burst is answered.
#include <algorithm>

#include "earsentry/platform/audio_linux.h"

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

void noteDefaultChange(AudioObjectId before) {
    if (defaultDevice() != before) pending.defaultDevice = true;
}

}  // namespace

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

}  // namespace earsentry::pulse
