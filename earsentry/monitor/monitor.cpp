#include "earsentry/monitor/monitor.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "earsentry/monitor/error_lines.h"
#include "earsentry/monitor/property.h"

namespace earsentry {

namespace {
// Held while a line is written, so that the end of the process, which comes
// from the watch queue, does not cut a line in two.
std::timed_mutex outputLock;

// Set once the first evaluation has taken the output lock to write its line,
// or has nothing to write: a host that closes the input at once still gets
// the line written at start, which it may rely on.
std::atomic<bool> firstLineBegun{false};

void noteFirstLine() { firstLineBegun.store(true); }

// A stream socket connected to a peer: what Node's and libuv's hosts give a
// child for a piped standard input. A listening socket has no peer, and a
// datagram socket has no end.
bool isConnectedStream(int fd) {
    int type = 0;
    socklen_t length = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM)
        return false;
    sockaddr_storage peer = {};
    socklen_t peerLength = sizeof peer;
    return getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0;
}

// A pipe, or a connected stream socket: the inputs whose end says that the
// host has gone or let go.
bool endsWithTheHost(int fd) {
    struct stat status {};
    if (fstat(fd, &status) != 0) return false;
    const auto type = status.st_mode & S_IFMT;
    return type == S_IFIFO || (type == S_IFSOCK && isConnectedStream(fd));
}
}  // namespace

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
    m.watchQueue = queueCreate(WATCH_QUEUE_LABEL);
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
    firstLineBegun = false;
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
    if (!isValidUtf8(line)) {
        noteFirstLine();
        return;
    }
    line += '\n';
    std::lock_guard<std::timed_mutex> writing(outputLock);
    noteFirstLine();
    std::fwrite(line.data(), 1, line.size(), m.output);
    std::fflush(m.output);
}

void endProcess() {
    // A write that does not finish in time waits for a reader that is not
    // reading; the process ends anyway. Every line is flushed as it is
    // written, so nothing is left in the buffer, and exit() would try to
    // flush it again, and block, while running other threads' destructors.
    const auto firstLineBy =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(FIRST_LINE_WAIT_MS);
    while (!firstLineBegun.load() && std::chrono::steady_clock::now() < firstLineBy)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    (void)outputLock.try_lock_for(std::chrono::milliseconds(END_WAIT_MS));
    std::_Exit(0);
}

void watchParent(int32_t parentPid) {
    if (parentPid < 2) return;
    const Queue& queue = monitorState().watchQueue;
    sourceResume(processExitSource(queue, parentPid, [] { endProcess(); }));
    // A parent that died before the watch was in place may never report its
    // exit to it; by now this process has been handed to another parent.
    if (getppid() != parentPid) queueAsync(queue, [] { endProcess(); });
}

void watchInput(int fd) {
    if (!endsWithTheHost(fd)) return;
    sourceResume(readSource(monitorState().watchQueue, fd, [fd] {
        char byte = 0;
        if (read(fd, &byte, 1) <= 0) endProcess();
    }));
}

void startMonitor(std::FILE* output, bool guardErrors) {
    startMonitorWatching(output, getppid(), STDIN_FILENO, guardErrors);
}

void startMonitorWatching(std::FILE* output, int32_t parentPid, int inputFd, bool guardErrors) {
    setUpMonitorState(output);
    MonitorState& m = monitorState();
    m.parentPid = parentPid;
    // The parent was read before anything else, so one that exited in the
    // meantime is still noticed (watchParent).
    watchParent(m.parentPid);
    watchInput(inputFd);
    // Before the first use of the audio system's library, which may write
    // there from the queue that writes the lines.
    if (guardErrors) guardStandardError(m.watchQueue);
    audioAddPropertyListener(m.systemObject, m.defaultInputAddress, m.queue,
                             m.defaultInputListener);
    queueAsync(m.queue, [] {
        rebindDefaultInputListener();
        emitIfChanged();
    });
    audioObserveClients(m.queue, [] { emitIfChanged(); });
    m.poll = timerSource(m.queue, POLL_INTERVAL_NS, [] { emitIfChanged(); });
    sourceResume(m.poll);
}

std::optional<std::string> optionAnswer(int argc, const char* const* argv) {
    if (argc < 2 || argv[1] == nullptr) return std::nullopt;
    const std::string_view option = argv[1];
    if (option == "--version") return std::string("earsentry ") + EARSENTRY_VERSION + "\n";
    if (option == "--help") return std::string(HELP);
    return std::nullopt;
}

int runEarsentry(int argc, const char* const* argv) {
    // A host that closed standard output makes a write fail, as any failed
    // write: the monitor goes on until its parent or its input ends it.
    std::signal(SIGPIPE, SIG_IGN);
    // For a person at a terminal; a host passes no arguments.
    if (std::optional<std::string> answer = optionAnswer(argc, argv)) {
        std::fwrite(answer->data(), 1, answer->size(), stdout);
        std::fflush(stdout);
        return 0;
    }
    startMonitor(stdout, true);
    runMainLoop();
    return 0;
}

}  // namespace earsentry
