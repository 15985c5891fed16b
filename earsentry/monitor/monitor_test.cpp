#include "earsentry/monitor/monitor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "earsentry/monitor/property.h"
#include "earsentry/platform/fake/platform_fake.h"

namespace earsentry {
namespace {

constexpr AudioObjectId DEVICE_D = 70;
constexpr AudioObjectId DEVICE_E = 71;

// Collects what the monitor writes in memory instead of on standard output.
struct Output {
    char* buffer = nullptr;
    size_t size = 0;
    std::FILE* file = open_memstream(&buffer, &size);

    ~Output() {
        std::fclose(file);
        std::free(buffer);
    }
};

std::string written(Output& out) {
    std::fflush(out.file);
    return std::string(out.buffer, out.size);
}

// Fresh fake platform and module state, writing into `out`.
void freshMonitor(Output& out) {
    fake::reset();
    setUpMonitorState(out.file);
}

void setDefaultInput(AudioObjectId device) {
    fake::setU32(SYSTEM_OBJECT, SELECTOR_DEFAULT_INPUT, device);
}

// Registrations of the monitor's device listener on `device`.
size_t registrationsOn(AudioObjectId device) {
    size_t count = 0;
    for (const fake::Registration& r : fake::registrationsOn(device, SELECTOR_DEVICE_RUNNING)) {
        EXPECT_EQ(r.listener, monitorState().listener);
        EXPECT_EQ(r.queue, monitorState().queue);
        ++count;
    }
    return count;
}

TEST(Monitor, OnlyAFirstArgumentOfHelpOrVersionIsAnswered) {
    const std::string version = std::string("earsentry ") + EARSENTRY_VERSION + "\n";
    const struct {
        std::vector<const char*> argv;
        std::optional<std::string> answer;
    } cases[] = {
        {{"earsentry"}, std::nullopt},
        {{"earsentry", "--version"}, version},
        {{"earsentry", "--version", "--help"}, version},
        {{"earsentry", "--help"}, std::string(HELP)},
        {{"earsentry", "-h"}, std::nullopt},
        {{"earsentry", "--help "}, std::nullopt},
        {{"earsentry", "watch", "--help"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argv.back());
        EXPECT_EQ(optionAnswer(static_cast<int>(c.argv.size()), c.argv.data()), c.answer);
    }
}

TEST(Monitor, RebindFollowsTheDefaultInputDevice) {
    Output out;
    freshMonitor(out);
    const struct {
        const char* name;
        std::optional<AudioObjectId> defaultInput;  // absent: the read fails
        AudioObjectId watched;
        size_t onD;
        size_t onE;
    } steps[] = {
        {"unreadable while unbound", std::nullopt, 0, 0, 0},
        {"unbound to d", DEVICE_D, DEVICE_D, 1, 0},
        {"d again", DEVICE_D, DEVICE_D, 1, 0},
        {"d to e", DEVICE_E, DEVICE_E, 0, 1},
        {"e back to d", DEVICE_D, DEVICE_D, 1, 0},
        {"unreadable while bound", std::nullopt, DEVICE_D, 1, 0},
        {"d to none", 0, 0, 0, 0},
        {"none to e", DEVICE_E, DEVICE_E, 0, 1},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.defaultInput) {
            setDefaultInput(*step.defaultInput);
        } else {
            fake::property(SYSTEM_OBJECT, SELECTOR_DEFAULT_INPUT).readStatus = STATUS_FAILED;
        }
        rebindDefaultInputListener();
        EXPECT_EQ(monitorState().watchedDevice, step.watched);
        EXPECT_EQ(registrationsOn(DEVICE_D), step.onD);
        EXPECT_EQ(registrationsOn(DEVICE_E), step.onE);
        EXPECT_EQ(fake::state().registrations.size(), step.onD + step.onE);
    }
}

TEST(Monitor, WritesTheFirstSnapshotAndThenOnlyChanges) {
    Output out;
    freshMonitor(out);
    emitIfChanged();
    emitIfChanged();
    EXPECT_EQ(written(out), "{\"active\":false,\"apps\":[]}\n");

    fake::setU32List(SYSTEM_OBJECT, SELECTOR_PROCESS_OBJECTS, {40});
    fake::setU32(40, SELECTOR_PROCESS_RUNNING_INPUT, 1);
    fake::setI32(40, SELECTOR_PROCESS_PID, 77);
    fake::state().paths[77] = "/bin/rec";
    emitIfChanged();
    emitIfChanged();
    fake::state().paths[77] = "/bin/rec2";  // a new name alone is a change
    emitIfChanged();
    EXPECT_EQ(written(out),
              "{\"active\":false,\"apps\":[]}\n"
              "{\"active\":true,\"apps\":[{\"pid\":77,\"name\":\"rec\"}]}\n"
              "{\"active\":true,\"apps\":[{\"pid\":77,\"name\":\"rec2\"}]}\n");
}

TEST(Monitor, UnwritableSnapshotStillCountsAsWritten) {
    Output out;
    freshMonitor(out);
    emitIfChanged();
    fake::setU32List(SYSTEM_OBJECT, SELECTOR_PROCESS_OBJECTS, {40});
    fake::setU32(40, SELECTOR_PROCESS_RUNNING_INPUT, 1);
    fake::setI32(40, SELECTOR_PROCESS_PID, 77);
    fake::state().apps[77] = RunningApp{std::nullopt, std::string("bad\xFF")};
    emitIfChanged();
    ASSERT_TRUE(monitorState().lastEmitted.has_value());
    EXPECT_EQ(monitorState().lastEmitted->apps.size(), 1u);
    EXPECT_EQ(written(out), "{\"active\":false,\"apps\":[]}\n");

    fake::state().apps.clear();
    emitIfChanged();
    EXPECT_EQ(written(out),
              "{\"active\":false,\"apps\":[]}\n{\"active\":true,\"apps\":[{\"pid\":77}]}\n");
}

TEST(Monitor, StartUpWiresEveryTrigger) {
    Output out;
    freshMonitor(out);
    setDefaultInput(DEVICE_D);
    fake::setU32(DEVICE_D, SELECTOR_DEVICE_RUNNING, 0);
    startMonitor(out.file);
    const MonitorState& m = monitorState();
    EXPECT_EQ(fake::queueLabel(m.queue), "app.corvelle.earsentry");
    EXPECT_EQ(m.systemObject, SYSTEM_OBJECT);
    EXPECT_EQ(written(out), "");  // everything waits for the queue

    auto system = fake::registrationsOn(SYSTEM_OBJECT, SELECTOR_DEFAULT_INPUT);
    ASSERT_EQ(system.size(), 1u);
    EXPECT_EQ(system[0].queue, m.queue);
    EXPECT_EQ(system[0].address.scope, SCOPE_GLOBAL);

    ASSERT_TRUE(m.poll);
    EXPECT_EQ(fake::sourceRecord(m.poll).kind, fake::SourceKind::TIMER);
    EXPECT_EQ(fake::sourceRecord(m.poll).intervalNs, 1'000'000'000);
    EXPECT_EQ(fake::sourceRecord(m.poll).queue, m.queue);
    EXPECT_TRUE(fake::sourceRecord(m.poll).resumed);
    EXPECT_EQ(m.parentPid, getppid());
    ASSERT_TRUE(fake::state().clientObserverQueue.has_value());
    EXPECT_EQ(*fake::state().clientObserverQueue, m.queue);
    // The parent watch is in place from the start, apart from the queue
    // that writes, so that a line stuck in a full pipe cannot hold it up.
    const fake::SourceRecord* parent = nullptr;
    for (const Source& source : fake::state().sources)
        if (fake::sourceRecord(source).kind == fake::SourceKind::PROCESS_EXIT)
            parent = &fake::sourceRecord(source);
    ASSERT_NE(parent, nullptr);
    EXPECT_EQ(parent->pid, getppid());
    EXPECT_TRUE(parent->resumed);
    EXPECT_EQ(parent->queue, m.watchQueue);
    EXPECT_NE(m.watchQueue, m.queue);
    EXPECT_EQ(fake::queueLabel(m.watchQueue), "app.corvelle.earsentry.watch");

    fake::runQueue(m.queue);
    EXPECT_EQ(written(out), "{\"active\":false,\"apps\":[]}\n");
    EXPECT_EQ(registrationsOn(DEVICE_D), 1u);

    // The device starts running: its listener re-evaluates through the queue.
    fake::setU32(DEVICE_D, SELECTOR_DEVICE_RUNNING, 1);
    fake::fireListeners(DEVICE_D, SELECTOR_DEVICE_RUNNING);
    EXPECT_EQ(fake::runQueue(m.queue), 2);  // the callback, then its work
    // The default input moves to a device that is not running.
    setDefaultInput(DEVICE_E);
    fake::setU32(DEVICE_E, SELECTOR_DEVICE_RUNNING, 0);
    fake::fireListeners(SYSTEM_OBJECT, SELECTOR_DEFAULT_INPUT);
    fake::runQueue(m.queue);
    EXPECT_EQ(registrationsOn(DEVICE_D), 0u);
    EXPECT_EQ(registrationsOn(DEVICE_E), 1u);
    // A recorder appears; the poll and the client observer notice.
    fake::setU32List(SYSTEM_OBJECT, SELECTOR_PROCESS_OBJECTS, {40});
    fake::setU32(40, SELECTOR_PROCESS_RUNNING_INPUT, 1);
    fake::setI32(40, SELECTOR_PROCESS_PID, 77);
    fake::sourceRecord(m.poll).handler();
    fake::state().clientObserver();
    EXPECT_EQ(written(out),
              "{\"active\":false,\"apps\":[]}\n"
              "{\"active\":true,\"apps\":[]}\n"
              "{\"active\":false,\"apps\":[]}\n"
              "{\"active\":true,\"apps\":[{\"pid\":77}]}\n");
}

// A parent that is gone, or an input already closed, when earsentry starts
// ends it only after its first line: the end waits for the first line to
// begin, and for it to be written. (The fake runs one queue at a time on the
// test's thread; the first evaluation runs as the end waits for it.)
TEST(Monitor, TheFirstLineComesBeforeTheEnd) {
    int closedInput[2];
    ASSERT_EQ(pipe(closedInput), 0);
    close(closedInput[1]);
    const struct {
        const char* what;
        int32_t parentPid;
        int inputFd;
    } cases[] = {
        // Any pid other than the current parent's stands for one that died.
        {"parent gone", getppid() + 1, -1},
        {"input closed", 0, closedInput[0]},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Output unused;
        freshMonitor(unused);
        EXPECT_EXIT(
            {
                startMonitorWatching(stderr, c.parentPid, c.inputFd);
                std::thread firstEvaluation([] { fake::runQueue(monitorState().queue); });
                firstEvaluation.detach();
                fake::runQueue(monitorState().watchQueue);
                for (const Source& source : fake::state().sources)
                    if (fake::sourceRecord(source).kind == fake::SourceKind::READ)
                        fake::sourceRecord(source).handler();
                std::_Exit(7);
            },
            testing::ExitedWithCode(0), "^\\{\"active\":false,\"apps\":\\[\\]\\}\n$");
    }
    close(closedInput[0]);
}

TEST(Monitor, NoParentWatchBelowPidTwo) {
    Output out;
    freshMonitor(out);
    watchParent(1);
    watchParent(0);
    watchParent(-5);
    EXPECT_TRUE(fake::state().sources.empty());
}

TEST(Monitor, ParentGoneBeforeTheWatchEndsTheProcess) {
    Output out;
    freshMonitor(out);
    // Any pid other than the current parent's stands for a parent that has
    // died meanwhile.
    const int32_t formerParent = getppid() + 1;
    watchParent(formerParent);
    ASSERT_EQ(fake::state().sources.size(), 1u);
    EXPECT_EQ(fake::sourceRecord(fake::state().sources[0]).pid, formerParent);
    EXPECT_EQ(fake::runQueue(monitorState().queue), 0);
    EXPECT_EXIT(fake::runQueue(monitorState().watchQueue), testing::ExitedWithCode(0), "");
}

TEST(Monitor, ParentExitEndsTheProcess) {
    Output out;
    freshMonitor(out);
    watchParent(getppid());
    EXPECT_EQ(fake::runQueue(monitorState().watchQueue), 0);
    ASSERT_EQ(fake::state().sources.size(), 1u);
    EXPECT_EXIT(fake::sourceRecord(fake::state().sources[0]).handler(), testing::ExitedWithCode(0),
                "");
}

TEST(Monitor, InputWatchOnlyForPipesAndConnectedStreams) {
    Output out;
    freshMonitor(out);
    int devNull = open("/dev/null", O_RDONLY);
    std::FILE* file = std::tmpfile();
    int datagrams[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, datagrams), 0);
    char folder[] = "/tmp/earsentry-listen-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/socket";
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    int listening = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listening, 0);
    ASSERT_EQ(bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listening, 1), 0);
    watchInput(devNull);
    watchInput(fileno(file));
    watchInput(datagrams[0]);
    watchInput(listening);
    watchInput(-1);
    EXPECT_TRUE(fake::state().sources.empty());
    close(devNull);
    std::fclose(file);
    close(datagrams[0]);
    close(datagrams[1]);
    close(listening);
    unlink(path.c_str());
    rmdir(folder);
}

// What a Node or libuv host gives for a piped standard input: a connected
// socket, which it ends by shutting down its writing side.
TEST(Monitor, ASocketInputIsDrainedUntilItsEnd) {
    Output out;
    freshMonitor(out);
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    watchInput(ends[0]);
    ASSERT_EQ(fake::state().sources.size(), 1u);
    fake::SourceRecord& source = fake::sourceRecord(fake::state().sources[0]);
    EXPECT_EQ(source.kind, fake::SourceKind::READ);
    ASSERT_EQ(write(ends[1], "a", 1), 1);
    source.handler();
    ASSERT_EQ(shutdown(ends[1], SHUT_WR), 0);
    EXPECT_EXIT(source.handler(), testing::ExitedWithCode(0), "");
    close(ends[0]);
    close(ends[1]);
}

TEST(Monitor, PipedInputIsDrainedUntilItsEnd) {
    Output out;
    freshMonitor(out);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    watchInput(fds[0]);
    ASSERT_EQ(fake::state().sources.size(), 1u);
    fake::SourceRecord& source = fake::sourceRecord(fake::state().sources[0]);
    EXPECT_EQ(source.kind, fake::SourceKind::READ);
    EXPECT_EQ(source.queue, monitorState().watchQueue);
    EXPECT_EQ(source.fd, fds[0]);
    EXPECT_TRUE(source.resumed);

    ASSERT_EQ(write(fds[1], "ab", 2), 2);
    source.handler();
    source.handler();
    close(fds[1]);
    EXPECT_EXIT(source.handler(), testing::ExitedWithCode(0), "");
    close(fds[0]);
}

// How many bytes a new pipe takes before a write blocks, found by filling one
// that does not block, as not every system can be asked for it.
int pipeCapacity() {
    int probe[2];
    if (pipe(probe) != 0) return -1;
    fcntl(probe[1], F_SETFL, fcntl(probe[1], F_GETFL) | O_NONBLOCK);
    const std::string chunk(4096, 'p');
    int total = 0;
    for (;;) {
        const ssize_t written = write(probe[1], chunk.data(), chunk.size());
        if (written <= 0) break;
        total += static_cast<int>(written);
    }
    close(probe[0]);
    close(probe[1]);
    return total;
}

// A host that never reads standard output leaves a write blocked; the end
// of the process must not wait for it.
TEST(Monitor, EndsWhileALineIsStuckInAFullPipe) {
    Output unused;
    freshMonitor(unused);
    EXPECT_EXIT(
        {
            int fds[2];
            if (pipe(fds) != 0) std::_Exit(3);
            std::FILE* output = fdopen(fds[1], "w");
            setUpMonitorState(output);
            fake::setU32List(SYSTEM_OBJECT, SELECTOR_PROCESS_OBJECTS, {40});
            fake::setU32(40, SELECTOR_PROCESS_RUNNING_INPUT, 1);
            fake::setI32(40, SELECTOR_PROCESS_PID, 77);
            const int capacity = pipeCapacity();
            if (capacity <= 0) std::_Exit(5);
            fake::state().paths[77] = std::string(2 * static_cast<size_t>(capacity), 'n');
            std::thread writer([] { emitIfChanged(); });
            int queued = 0;
            while (queued < capacity) {
                if (ioctl(fds[0], FIONREAD, &queued) != 0) std::_Exit(4);
                std::this_thread::yield();
            }
            endProcess();
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace earsentry
