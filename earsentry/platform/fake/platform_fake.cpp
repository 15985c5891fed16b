#include "earsentry/platform/fake/platform_fake.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>

namespace earsentry {

struct QueueImpl {
    std::string label;
    std::deque<std::function<void()>> pending;
};

struct SourceImpl {
    fake::SourceRecord record;
};

struct ListenerImpl {
    std::function<void()> callback;
};

namespace fake {

State& state() {
    static State instance;
    return instance;
}

void reset() { state() = State{}; }

Property& property(AudioObjectId object, uint32_t selector) {
    return state().properties[{object, selector}];
}

namespace {

template <typename T>
void setBytes(AudioObjectId object, uint32_t selector, const T* values, size_t count) {
    Property& p = property(object, selector);
    p = Property{};
    p.bytes.resize(count * sizeof(T));
    if (count > 0) std::memcpy(p.bytes.data(), values, p.bytes.size());
}

bool sameAddress(const PropertyAddress& a, const PropertyAddress& b) {
    return a.selector == b.selector && a.scope == b.scope && a.element == b.element;
}

}  // namespace

void setU32(AudioObjectId object, uint32_t selector, uint32_t value) {
    setBytes(object, selector, &value, 1);
}

void setI32(AudioObjectId object, uint32_t selector, int32_t value) {
    setBytes(object, selector, &value, 1);
}

void setU32List(AudioObjectId object, uint32_t selector, const std::vector<uint32_t>& values) {
    setBytes(object, selector, values.data(), values.size());
}

std::vector<Registration> registrationsOn(AudioObjectId object, uint32_t selector) {
    std::vector<Registration> found;
    for (const Registration& r : state().registrations) {
        if (r.object == object && r.address.selector == selector) found.push_back(r);
    }
    return found;
}

void fireListeners(AudioObjectId object, uint32_t selector) {
    for (const Registration& r : registrationsOn(object, selector)) {
        queueAsync(r.queue, r.listener->callback);
    }
}

int runQueue(const Queue& queue) {
    int ran = 0;
    while (!queue->pending.empty()) {
        std::function<void()> work = std::move(queue->pending.front());
        queue->pending.pop_front();
        work();
        ++ran;
    }
    return ran;
}

std::string queueLabel(const Queue& queue) { return queue->label; }

SourceRecord& sourceRecord(const Source& source) { return source->record; }

}  // namespace fake

using fake::state;

Queue queueCreate(const char* label) {
    auto queue = std::make_shared<QueueImpl>();
    queue->label = label;
    state().queues.push_back(queue);
    return queue;
}

void queueAsync(const Queue& queue, std::function<void()> work) {
    queue->pending.push_back(std::move(work));
}

namespace {
Source recordSource(fake::SourceRecord record) {
    record.registrationsBefore = state().registrations.size();
    record.readsBefore = state().reads.size();
    auto source = std::make_shared<SourceImpl>();
    source->record = std::move(record);
    state().sources.push_back(source);
    return source;
}
}  // namespace

Source timerSource(const Queue& queue, int64_t intervalNs, std::function<void()> handler) {
    return recordSource({.kind = fake::SourceKind::TIMER,
                         .intervalNs = intervalNs,
                         .handler = std::move(handler),
                         .queue = queue});
}

Source processExitSource(const Queue& queue, int32_t pid, std::function<void()> handler) {
    return recordSource({.kind = fake::SourceKind::PROCESS_EXIT,
                         .pid = pid,
                         .handler = std::move(handler),
                         .queue = queue});
}

Source readSource(const Queue& queue, int fd, std::function<void()> handler) {
    return recordSource(
        {.kind = fake::SourceKind::READ, .fd = fd, .handler = std::move(handler), .queue = queue});
}

void sourceResume(const Source& source) { source->record.resumed = true; }

void runMainLoop() { ++state().mainLoopRuns; }

OsStatus audioGetPropertyDataSize(AudioObjectId object, const PropertyAddress& address,
                                  uint32_t& size) {
    auto it = state().properties.find({object, address.selector});
    if (it == state().properties.end() || address.scope != SCOPE_GLOBAL ||
        address.element != ELEMENT_MAIN)
        return STATUS_FAILED;
    if (it->second.sizeStatus != NO_ERR) return it->second.sizeStatus;
    size = static_cast<uint32_t>(it->second.bytes.size());
    return NO_ERR;
}

OsStatus audioGetPropertyData(AudioObjectId object, const PropertyAddress& address,
                              uint32_t& ioSize, void* buffer) {
    state().reads.push_back({object, address.selector, ioSize});
    auto it = state().properties.find({object, address.selector});
    if (it == state().properties.end() || address.scope != SCOPE_GLOBAL ||
        address.element != ELEMENT_MAIN) {
        return STATUS_FAILED;
    }
    const fake::Property& p = it->second;
    if (p.readStatus != NO_ERR) return p.readStatus;
    uint32_t available = p.bytesAtRead.value_or(static_cast<uint32_t>(p.bytes.size()));
    available = std::min<uint32_t>(available, static_cast<uint32_t>(p.bytes.size()));
    const uint32_t written = std::min(ioSize, available);
    if (written > 0) std::memcpy(buffer, p.bytes.data(), written);
    ioSize = written;
    return NO_ERR;
}

Listener listenerCreate(std::function<void()> callback) {
    auto listener = std::make_shared<ListenerImpl>();
    listener->callback = std::move(callback);
    return listener;
}

OsStatus audioAddPropertyListener(AudioObjectId object, const PropertyAddress& address,
                                  const Queue& queue, const Listener& listener) {
    state().registrations.push_back({object, address, queue, listener});
    return NO_ERR;
}

OsStatus audioRemovePropertyListener(AudioObjectId object, const PropertyAddress& address,
                                     const Queue& queue, const Listener& listener) {
    auto& registrations = state().registrations;
    for (auto it = registrations.begin(); it != registrations.end(); ++it) {
        if (it->object == object && fake::sameAddress(it->address, address) && it->queue == queue &&
            it->listener == listener) {
            registrations.erase(it);
            return NO_ERR;
        }
    }
    return STATUS_FAILED;
}

void audioObserveClients(const Queue& queue, std::function<void()> onChange) {
    state().clientObserverQueue = queue;
    state().clientObserver = std::move(onChange);
}

std::optional<RunningApp> runningApplication(int32_t pid) {
    auto it = state().apps.find(pid);
    if (it == state().apps.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> processPath(int32_t pid) {
    auto it = state().paths.find(pid);
    if (it == state().paths.end()) return std::nullopt;
    return it->second;
}

size_t writeWithoutWaiting(int fd, std::string_view bytes) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    return n > 0 ? static_cast<size_t>(n) : 0;
}

int descriptorForWriting(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 3); }

}  // namespace earsentry
