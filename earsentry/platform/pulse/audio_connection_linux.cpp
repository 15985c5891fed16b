// The main connection to the server: its subscription, the first full read
// of the server's state, reconnection after the server has gone, and the
// client property that shows what earsentry listens to.
#include <algorithm>
#include <string>
#include <vector>

#include "earsentry/platform/pulse/audio_linux.h"

namespace earsentry::pulse {

namespace {

// The client property through which earsentry shows its listener
// registrations to anyone who lists the server's clients (pactl list clients).
constexpr const char* WATCHING_PROPERTY = "earsentry.watching";

pa_time_event* retryTimer = nullptr;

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
    resetStreams();
    bool wasLoaded = mirror.loaded;
    releaseHolds();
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

}  // namespace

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
    if (connectContext(context) < 0) connectionLost();
}

int connectContext(pa_context* c) {
    std::string server = serverToAsk();
    return pa_context_connect(c, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr);
}

namespace {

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

}  // namespace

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

}  // namespace earsentry::pulse
