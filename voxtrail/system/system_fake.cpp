/*
 * Keeps the whole system in one in-memory record: the making functions append to it, the clocks
 * read it, and the functions in `fake` set, expose or replace it. No handler runs here; each waits
 * in its source for the test to call it. State carries over between tests in one process until
 * resetSystem.
 */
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
    std::vector<Queue> queues;
};

FakeSystem& system() {
    static FakeSystem s;
    return s;
}

Source makeSource(const Queue& queue, SourceImpl::Kind kind, std::function<void()> handler) {
    auto source = std::make_shared<SourceImpl>();
    source->kind = kind;
    source->queue = queue;
    source->handler = std::move(handler);
    // The record shares ownership, so a source the caller drops can still be fired by the test
    // until the reset.
    system().sources.push_back(source);
    return source;
}

}  // namespace

Queue queueCreate(const char* label) {
    auto queue = std::make_shared<QueueImpl>();
    queue->label = label;
    system().queues.push_back(queue);
    return queue;
}

Source timerSource(const Queue& queue, int64_t intervalNs, std::function<void()> handler) {
    auto source = makeSource(queue, SourceImpl::Kind::timer, std::move(handler));
    source->intervalNs = intervalNs;
    return source;
}

Source processExitSource(const Queue& queue, int32_t pid, std::function<void()> handler) {
    auto source = makeSource(queue, SourceImpl::Kind::processExit, std::move(handler));
    source->pid = pid;
    return source;
}

Source readSource(const Queue& queue, int fd, std::function<void()> handler) {
    auto source = makeSource(queue, SourceImpl::Kind::read, std::move(handler));
    source->fd = fd;
    return source;
}

void sourceResume(const Source& source) { source->resumed = true; }

// With no loop to park in, ending the process is how this keeps its promise not to return.
void dispatchMain() { std::exit(0); }

double wallClockSeconds() {
    // Read before the step is added: from 10 with a step of 0.5, two calls return 10 and 10.5 and
    // leave the clock at 11.
    const double now = system().clock;
    system().clock += system().clockStep;
    return now;
}

// The same fake time as the wall clock, without its step: only the wall
// clock's readings and the tests move it.
double monotonicSeconds() { return system().clock; }

void writeStandardError(std::string_view bytes) { system().standardError.append(bytes); }

std::string_view targetArgumentHelp() { return "<bundleId>: the application to read.\n"; }

namespace fake {

// Assigns into the same object, so references handed out earlier stay valid and see the emptied
// members.
void resetSystem() { system() = FakeSystem{}; }
void setClock(double secondsSinceEpoch) { system().clock = secondsSinceEpoch; }
void advanceClock(double seconds) { system().clock += seconds; }
void setClockStep(double seconds) { system().clockStep = seconds; }
std::string& capturedStandardError() { return system().standardError; }
std::vector<Source>& sources() { return system().sources; }
std::vector<Queue>& queues() { return system().queues; }

}  // namespace fake
}  // namespace voxtrail
