// The parent watch on the real GLib backend, in real processes: a watched
// process (the child) runs exitWithParent and the main loop under a parent
// of its own (the middle process), and this test process, made a subreaper,
// adopts the child when the test kills the middle process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "voxtrail/system/parent_watch.h"
#include "voxtrail/system/system.h"

namespace voxtrail {
namespace {

constexpr int DEADLINE_MS = 1000;
// Ticks of a short timer that the child lives through before it reports
// that it is still alive.
constexpr int ALIVE_TICKS = 5;
constexpr int64_t ALIVE_TICK_NS = 10'000'000;

enum class Input { nullDevice, pipe, closedPipe };
// Whether the child's tick returns, or, once the child has reported that it
// is alive, stays blocked for good, as a tick held by an application that
// never answers.
enum class Tick { returns, hangs };

struct Watched {
    pid_t middle = -1;
    pid_t child = -1;
    // What the child writes to standard output and standard error.
    int output = -1;
    // The child's reports: 'r' once the watch is installed, 'a' once it has
    // lived through ALIVE_TICKS ticks.
    int reports = -1;
    // The host's ends of a piped standard input.
    int inputWrite = -1;
    int inputRead = -1;
};

bool writeAll(int fd, const void* data, size_t size) {
    return write(fd, data, size) == static_cast<ssize_t>(size);
}

[[noreturn]] void runChild(int reports, Tick tick) {
    // As the watch command does: the ticks on the first queue, in the main
    // loop, and the parent watch on a queue of its own.
    Queue queue = queueCreate("voxtrail");
    exitWithParent(queueCreate("voxtrail.parent"));
    writeAll(reports, "r", 1);
    static int ticks = 0;
    static std::vector<Source> kept;
    kept.push_back(timerSource(queue, ALIVE_TICK_NS, [reports, tick] {
        if (++ticks != ALIVE_TICKS) return;
        writeAll(reports, "a", 1);
        if (tick == Tick::hangs)
            for (;;) pause();
    }));
    sourceResume(kept.back());
    dispatchMain();
}

// Starts middle process and child. The middle process waits for the child
// and ends with its status, so that a child that ends while its parent lives
// is seen through the middle process.
Watched spawn(Input input, Tick tick = Tick::returns) {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    int output[2], reports[2], childPid[2], stdinPipe[2] = {-1, -1};
    if (pipe(output) != 0 || pipe(reports) != 0 || pipe(childPid) != 0) std::abort();
    if (input != Input::nullDevice && pipe(stdinPipe) != 0) std::abort();
    std::fflush(nullptr);

    pid_t middle = fork();
    if (middle == 0) {
        pid_t child = fork();
        if (child == 0) {
            int in = input == Input::nullDevice ? open("/dev/null", O_RDONLY) : stdinPipe[0];
            dup2(in, STDIN_FILENO);
            dup2(output[1], STDOUT_FILENO);
            dup2(output[1], STDERR_FILENO);
            for (int fd = 3; fd < 256; ++fd) {
                if (fd != reports[1]) close(fd);
            }
            runChild(reports[1], tick);
        }
        writeAll(childPid[1], &child, sizeof child);
        for (int fd = 3; fd < 256; ++fd) close(fd);
        int status = 0;
        waitpid(child, &status, 0);
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }

    Watched watched;
    watched.middle = middle;
    if (read(childPid[0], &watched.child, sizeof watched.child) != sizeof watched.child)
        std::abort();
    close(childPid[0]);
    close(childPid[1]);
    close(output[1]);
    close(reports[1]);
    watched.output = output[0];
    watched.reports = reports[0];
    watched.inputRead = stdinPipe[0];
    watched.inputWrite = stdinPipe[1];
    if (input == Input::closedPipe) {
        close(watched.inputWrite);
        watched.inputWrite = -1;
    }
    return watched;
}

bool readable(int fd, int timeoutMs) {
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, timeoutMs) == 1;
}

// The next report of the child, or 0 when none comes in time.
char nextReport(const Watched& watched) {
    char report = 0;
    if (!readable(watched.reports, DEADLINE_MS) || read(watched.reports, &report, 1) != 1) return 0;
    return report;
}

// The exit status of `pid` (a signal as 128 + its number), or nothing when it
// is still running after `timeoutMs`; it is killed then.
std::optional<int> exitStatus(pid_t pid, int timeoutMs) {
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0u));
    if (pidfd < 0) return std::nullopt;
    bool ended = readable(pidfd, timeoutMs);
    close(pidfd);
    if (!ended) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!ended) return std::nullopt;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string drained(int fd) {
    std::string text;
    char buffer[256];
    ssize_t n = 0;
    while (readable(fd, DEADLINE_MS) && (n = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, n);
    return text;
}

// Ends whichever of the two processes still runs, so that no child outlives
// a failed test, and closes the test's descriptors.
void release(Watched& watched) {
    for (pid_t pid : {watched.child, watched.middle}) {
        const pid_t reaped = waitpid(pid, nullptr, WNOHANG);
        if (reaped == 0 || (reaped < 0 && errno == ECHILD && kill(pid, 0) == 0)) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    for (int fd : {watched.output, watched.reports, watched.inputRead, watched.inputWrite}) {
        if (fd >= 0) close(fd);
    }
}

TEST(ParentWatchProcess, ParentExitEndsTheChildWithStatus0AndNothingWritten) {
    // With the null device as standard input only the parent watch is
    // installed: the child lives on through its ticks until the parent goes.
    Watched watched = spawn(Input::nullDevice);
    ASSERT_EQ(nextReport(watched), 'r');
    ASSERT_EQ(nextReport(watched), 'a');
    kill(watched.middle, SIGKILL);
    EXPECT_EQ(exitStatus(watched.middle, DEADLINE_MS), 128 + SIGKILL);
    EXPECT_EQ(exitStatus(watched.child, DEADLINE_MS), 0);
    EXPECT_EQ(drained(watched.output), "");
    release(watched);
}

TEST(ParentWatchProcess, BytesOnStandardInputAreConsumedAndIgnoredUntilItsEnd) {
    Watched watched = spawn(Input::pipe);
    ASSERT_EQ(nextReport(watched), 'r');
    ASSERT_TRUE(writeAll(watched.inputWrite, "hello\n", 6));
    ASSERT_EQ(nextReport(watched), 'a');
    int pending = -1;
    ioctl(watched.inputRead, FIONREAD, &pending);
    EXPECT_EQ(pending, 0);

    close(watched.inputWrite);
    watched.inputWrite = -1;
    EXPECT_EQ(exitStatus(watched.middle, DEADLINE_MS), 0);
    EXPECT_EQ(drained(watched.output), "");
    release(watched);
}

// A tick that never returns holds its queue, not the end: the end comes
// within the deadline whether the input closes or the parent exits.
TEST(ParentWatchProcess, ATickBlockedForGoodDoesNotHoldTheEnd) {
    for (const Input input : {Input::pipe, Input::nullDevice}) {
        SCOPED_TRACE(input == Input::pipe ? "input closed" : "parent exits");
        Watched watched = spawn(input, Tick::hangs);
        ASSERT_EQ(nextReport(watched), 'r');
        ASSERT_EQ(nextReport(watched), 'a');
        if (input == Input::pipe) {
            close(watched.inputWrite);
            watched.inputWrite = -1;
            EXPECT_EQ(exitStatus(watched.middle, DEADLINE_MS), 0);
        } else {
            kill(watched.middle, SIGKILL);
            EXPECT_EQ(exitStatus(watched.middle, DEADLINE_MS), 128 + SIGKILL);
            EXPECT_EQ(exitStatus(watched.child, DEADLINE_MS), 0);
        }
        EXPECT_EQ(drained(watched.output), "");
        release(watched);
    }
}

TEST(ParentWatchProcess, AnInputPipeAlreadyAtItsEndEndsTheChildAtOnce) {
    Watched watched = spawn(Input::closedPipe);
    EXPECT_EQ(exitStatus(watched.middle, DEADLINE_MS), 0);
    EXPECT_EQ(drained(watched.output), "");
    release(watched);
}

}  // namespace
}  // namespace voxtrail
