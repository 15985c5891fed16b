// The audio objects that the mirror of the server stands for: devices for
// sources, process objects for the clients that own streams, grouped by the
// process that each client was found to belong to (audio_sandbox_linux.cpp),
// and the property values read from them.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "earsentry/platform/pulse/audio_linux.h"

namespace earsentry::pulse {

std::optional<std::string> propText(const pa_proplist* props, const char* key) {
    const char* value = props ? pa_proplist_gets(props, key) : nullptr;
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::optional<int32_t> propPid(const pa_proplist* props, const char* key) {
    std::optional<std::string> text = propText(props, key);
    if (!text || text->empty()) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text->c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(value);
}

AudioObjectId deviceId(uint32_t sourceIndex) { return DEVICE_ID_BASE + sourceIndex; }

std::optional<uint32_t> sourceIndexOf(AudioObjectId object) {
    if (object < DEVICE_ID_BASE || object >= PROCESS_ID_BASE) return std::nullopt;
    return object - DEVICE_ID_BASE;
}

namespace {

AudioObjectId processId(uint32_t clientIndex) { return PROCESS_ID_BASE + clientIndex; }

std::optional<uint32_t> clientIndexOf(AudioObjectId object) {
    if (object < PROCESS_ID_BASE) return std::nullopt;
    return object - PROCESS_ID_BASE;
}

}  // namespace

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

namespace {

bool recordsFrom(uint32_t sourceIndex) {
    return std::any_of(mirror.streams.begin(), mirror.streams.end(), [&](const auto& entry) {
        return entry.second.source == sourceIndex && isRealRecording(entry.second);
    });
}

// Whether some stream that the server shows reads the source, or did until a
// moment ago, whatever kind of stream it is.
bool visiblyRead(uint32_t sourceIndex) {
    return sourceHasStreams(sourceIndex) ||
           std::any_of(mirror.held.begin(), mirror.held.end(),
                       [&](const HeldStream& h) { return h.stream.source == sourceIndex; });
}

// Whether the server records from any microphone. A stream counts whichever
// microphone it reads and whoever its client claims to be, so that a
// recorder that cannot be listed still makes input active, and a recording
// in its grace period counts as it did. A running microphone that no stream
// the server shows reads is recorded from by someone the server does not
// show as a stream (a JACK client through pipewire-jack, say); one that only
// level meters, corked streams and the like read is not. Streams that cannot
// be read, or may exist unseen, leave only the source's state to go by: a
// running microphone then counts as recorded from.
bool inputRunning() {
    if (std::any_of(mirror.held.begin(), mirror.held.end(),
                    [](const HeldStream& h) { return h.recording; })) {
        return true;
    }
    bool unseen = mirror.streamsIncomplete || !mirror.unreadableStreams.empty();
    return std::any_of(mirror.sources.begin(), mirror.sources.end(), [&](const auto& entry) {
        const SourceRecord& source = entry.second;
        if (source.isMonitor || source.state != PA_SOURCE_RUNNING) return false;
        return unseen || recordsFrom(entry.first) || !visiblyRead(entry.first);
    });
}

}  // namespace

bool sourceHasStreams(uint32_t sourceIndex) {
    return std::any_of(mirror.streams.begin(), mirror.streams.end(),
                       [&](const auto& entry) { return entry.second.source == sourceIndex; });
}

bool ownsStreams(uint32_t clientIndex) {
    return std::any_of(mirror.streams.begin(), mirror.streams.end(),
                       [&](const auto& entry) { return entry.second.client == clientIndex; }) ||
           std::any_of(mirror.held.begin(), mirror.held.end(),
                       [&](const HeldStream& h) { return h.stream.client == clientIndex; });
}

bool recordsInput(uint32_t clientIndex) {
    return std::any_of(mirror.streams.begin(), mirror.streams.end(),
                       [&](const auto& entry) {
                           return entry.second.client == clientIndex &&
                                  isRealRecording(entry.second);
                       }) ||
           std::any_of(mirror.held.begin(), mirror.held.end(), [&](const HeldStream& h) {
               return h.recording && h.stream.client == clientIndex;
           });
}

namespace {

// Clients found to belong to the same process are one process; a client
// without a process id that can be trusted stands alone.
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

}  // namespace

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

}  // namespace earsentry::pulse
