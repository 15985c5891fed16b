// The in-memory audio system, registry, path lookup and work queue that the
// unit tests link instead of a real backend. Tests script it through these
// functions and inspect what the code under test asked of it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "earsentry/platform/platform.h"

namespace earsentry::fake {

struct Property {
    std::vector<uint8_t> bytes;
    OsStatus sizeStatus = NO_ERR;
    OsStatus readStatus = NO_ERR;
    // How many bytes a read finds, when the property shrank after its size
    // was queried.
    std::optional<uint32_t> bytesAtRead;
};

struct Read {
    AudioObjectId object = 0;
    uint32_t selector = 0;
    uint32_t bufferSize = 0;  // the size handed in with the buffer
};

struct Registration {
    AudioObjectId object = 0;
    PropertyAddress address;
    Queue queue;
    Listener listener;
};

enum class SourceKind { TIMER, PROCESS_EXIT, READ };

struct SourceRecord {
    SourceKind kind = SourceKind::TIMER;
    int64_t intervalNs = 0;
    int32_t pid = 0;
    int fd = -1;
    bool resumed = false;
    std::function<void()> handler;
    Queue queue;
    // How many listener registrations and property reads had been made when
    // the source was created.
    size_t registrationsBefore = 0;
    size_t readsBefore = 0;
};

struct State {
    std::map<std::pair<AudioObjectId, uint32_t>, Property> properties;
    std::vector<Read> reads;
    std::vector<Registration> registrations;
    std::vector<Queue> queues;
    std::vector<Source> sources;
    std::map<int32_t, RunningApp> apps;
    std::map<int32_t, std::string> paths;
    std::optional<Queue> clientObserverQueue;
    std::function<void()> clientObserver;
    int mainLoopRuns = 0;
};

// Everything scripted and recorded; reset() empties it.
State& state();
void reset();

// Scripted properties. A property not set fails both calls.
void setU32(AudioObjectId object, uint32_t selector, uint32_t value);
void setI32(AudioObjectId object, uint32_t selector, int32_t value);
void setU32List(AudioObjectId object, uint32_t selector, const std::vector<uint32_t>& values);
Property& property(AudioObjectId object, uint32_t selector);

// Registrations on `object` for `selector`.
std::vector<Registration> registrationsOn(AudioObjectId object, uint32_t selector);
// Delivers a property change: each matching listener's callback goes to the
// queue it was registered with.
void fireListeners(AudioObjectId object, uint32_t selector);

// Runs the work submitted to `queue`, including work submitted meanwhile;
// returns how many items ran.
int runQueue(const Queue& queue);
std::string queueLabel(const Queue& queue);
SourceRecord& sourceRecord(const Source& source);

}  // namespace earsentry::fake
