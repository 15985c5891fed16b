#include "earsentry/monitor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "earsentry/property.h"

namespace earsentry {

MonitorState& monitorState() {
    static MonitorState state;
    return state;
}

void setUpMonitorState(std::FILE* output) {
    MonitorState& m = monitorState();
    m = MonitorState{};
    m.systemObject = SYSTEM_OBJECT;
    m.output = output;
    m.queue = queueCreate(QUEUE_LABEL);
    // Both callbacks only submit their work, so that it runs after whatever
    // is already waiting on the queue.
    m.listener = listenerCreate([] { queueAsync(monitorState().queue, [] { emitIfChanged(); }); });
    m.defaultInputListener = listenerCreate([] {
        queueAsync(monitorState().queue, [] {
            rebindDefaultInputListener();
            emitIfChanged();
        });
    });
    m.watchedDevice = UNKNOWN_OBJECT;
    m.deviceRunningAddress = globalAddress(SELECTOR_DEVICE_RUNNING);
    m.defaultInputAddress = globalAddress(SELECTOR_DEFAULT_INPUT);
}

void rebindDefaultInputListener() {
    MonitorState& m = monitorState();
    std::optional<AudioObjectId> device =
        readProperty<uint32_t>(m.systemObject, m.defaultInputAddress.selector);
    if (!device || *device == m.watchedDevice) return;
    if (m.watchedDevice != UNKNOWN_OBJECT) {
        audioRemovePropertyListener(m.watchedDevice, m.deviceRunningAddress, m.queue, m.listener);
    }
    // The device counts as watched even if registering fails; the poll
    // covers it until the default input changes again.
    m.watchedDevice = *device;
    if (*device == UNKNOWN_OBJECT) return;
    audioAddPropertyListener(*device, m.deviceRunningAddress, m.queue, m.listener);
}

void emitIfChanged() {
    MonitorState& m = monitorState();
    Snapshot current = currentSnapshot();
    if (m.lastEmitted && *m.lastEmitted == current) return;
    // Recorded before encoding: a snapshot that cannot be written still counts
    // as written, so it is not retried on every poll.
    m.lastEmitted = std::move(current);
    std::string line = snapshotJson(*m.lastEmitted);
    // A registry name can carry bytes that are not UTF-8; such a line is
    // dropped rather than written malformed.
    if (!isValidUtf8(line)) return;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), m.output);
    std::fflush(m.output);
}

void watchParent(int32_t parentPid) {
    if (parentPid < 2) return;
    const Queue& queue = monitorState().queue;
    sourceResume(processExitSource(queue, parentPid, [] { std::exit(0); }));
    // A parent that died before the watch was in place may never report its
    // exit to it; by now this process has been handed to another parent.
    if (getppid() != parentPid) queueAsync(queue, [] { std::exit(0); });
}

void watchInput(int fd) {
    struct stat status {};
    if (fstat(fd, &status) != 0 || (status.st_mode & S_IFMT) != S_IFIFO) return;
    sourceResume(readSource(monitorState().queue, fd, [fd] {
        char byte = 0;
        if (read(fd, &byte, 1) <= 0) std::exit(0);
    }));
}

void startMonitor(std::FILE* output) {
    setUpMonitorState(output);
    MonitorState& m = monitorState();
    audioAddPropertyListener(m.systemObject, m.defaultInputAddress, m.queue,
                             m.defaultInputListener);
    queueAsync(m.queue, [] {
        rebindDefaultInputListener();
        emitIfChanged();
    });
    audioObserveClients(m.queue, [] { emitIfChanged(); });
    m.poll = timerSource(m.queue, POLL_INTERVAL_NS, [] { emitIfChanged(); });
    sourceResume(m.poll);
    m.parentPid = getppid();
    watchParent(m.parentPid);
    watchInput(STDIN_FILENO);
}

int runEarsentry() {
    startMonitor(stdout);
    runMainLoop();
    return 0;
}

}  // namespace earsentry
