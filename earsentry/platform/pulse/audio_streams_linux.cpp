// The second connection to the server, on which streams are described. The
// server adds properties of its own to a stream, and one longer than libpulse
// accepts ends the connection that asked for it; here that costs only the
// request in flight, never the subscription or what else is known.
#include <algorithm>
#include <cstring>

#include "earsentry/platform/pulse/audio_linux.h"

namespace earsentry::pulse {

namespace {

void onStreamInfo(pa_context* c, const pa_source_output_info* info, int eol, void*);
void onStreamContextState(pa_context* c, void*);
void scheduleStreamRetry();
void finishList(bool whole);

}  // namespace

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

namespace {

// The end of a list of streams. A whole list is the truth: what it did not
// name is gone, and no stream is left unread. One that broke off only adds
// what it named to what was known.
void finishList(bool whole) {
    if (whole) {
        for (auto it = mirror.streams.begin(); it != mirror.streams.end();) {
            if (listedNow.count(it->first)) {
                ++it;
            } else {
                holdStream(it->first, it->second, std::nullopt);
                it = mirror.streams.erase(it);
            }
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
    bool peaks = info->resample_method && std::strcmp(info->resample_method, "peaks") == 0;
    std::optional<std::string> monitor = propText(info->proplist, "stream.monitor");
    StreamRecord now{info->source, info->client, info->corked != 0, peaks || monitor == "true"};
    auto old = mirror.streams.find(info->index);
    if (old != mirror.streams.end()) {
        pending.devices.insert(deviceId(old->second.source));
        holdStream(info->index, old->second, now);
    }
    mirror.streams[info->index] = now;
    pending.devices.insert(deviceId(info->source));
    pending.clients = true;
}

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

}  // namespace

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
    if (connectContext(streamContext) < 0) {
        streamConnectionLost();
    }
}

// The server has gone: the stream connection goes with it, and nothing asked
// on it is still owed.
void resetStreams() {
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
}

}  // namespace earsentry::pulse
