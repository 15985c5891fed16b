#include "voxtrail/system/system_fake.h"

#include <cstdlib>
#include <utility>

namespace voxtrail {
namespace {

struct FakeSystem {
    double clock = 0;
    double clockStep = 0;
    std::string standardError;
    std::vector<Source> sources;
};

FakeSystem& system() {
    static FakeSystem s;
    return s;
}

Source makeSource(SourceImpl::Kind kind, std::function<void()> handler) {
    auto source = std::make_shared<SourceImpl>();
    source->kind = kind;
    source->handler = std::move(handler);
    system().sources.push_back(source);
    return source;
}

}  // namespace

Queue queueCreate(const char* label) {
    auto queue = std::make_shared<QueueImpl>();
    queue->label = label;
    return queue;
}

Source timerSource(const Queue&, int64_t intervalNs, std::function<void()> handler) {
    auto source = makeSource(SourceImpl::Kind::timer, std::move(handler));
    source->intervalNs = intervalNs;
    return source;
}

Source processExitSource(const Queue&, int32_t pid, std::function<void()> handler) {
    auto source = makeSource(SourceImpl::Kind::processExit, std::move(handler));
    source->pid = pid;
    return source;
}

Source readSource(const Queue&, int fd, std::function<void()> handler) {
    auto source = makeSource(SourceImpl::Kind::read, std::move(handler));
    source->fd = fd;
    return source;
}

void sourceResume(const Source& source) { source->resumed = true; }

void dispatchMain() { std::exit(0); }

double wallClockSeconds() {
    const double now = system().clock;
    system().clock += system().clockStep;
    return now;
}

void writeStandardError(std::string_view bytes) { system().standardError.append(bytes); }

namespace fake {

void resetSystem() { system() = FakeSystem{}; }
void setClock(double secondsSinceEpoch) { system().clock = secondsSinceEpoch; }
void advanceClock(double seconds) { system().clock += seconds; }
void setClockStep(double seconds) { system().clockStep = seconds; }
std::string& capturedStandardError() { return system().standardError; }
std::vector<Source>& sources() { return system().sources; }

}  // namespace fake
}  // namespace voxtrail
