// The parent watch on the real GLib backend, in real processes: a watched
// process (the child) runs exitWithParent and the main loop under a parent
// of its own (the middle process), and this test process, made a subreaper,
// adopts the child when the test kills the middle process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "voxtrail/front/parent_watch.h"
#include "voxtrail/front/system.h"

namespace voxtrail {
namespace {

constexpr int DEADLINE_MS = 1000;
// Ticks of a short timer that the child lives through before it reports
// that it is still alive.
constexpr int ALIVE_TICKS = 5;
constexpr int64_t ALIVE_TICK_NS = 10'000'000;

enum class Input { nullDevice, pipe, closedPipe };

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

[[noreturn]] void runChild(int reports) {
    Queue queue = queueCreate("voxtrail");
    exitWithParent(queue);
    writeAll(reports, "r", 1);
    static int ticks = 0;
    static std::vector<Source> kept;
    kept.push_back(timerSource(queue, ALIVE_TICK_NS, [reports] {
        if (++ticks == ALIVE_TICKS) writeAll(reports, "a", 1);
    }));
    sourceResume(kept.back());
    dispatchMain();
}

// Starts middle process and child. The middle process waits for the child
// and ends with its status, so that a child that ends while its parent lives
// is seen through the middle process.
Watched spawn(Input input) {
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
            runChild(reports[1]);
        }
        writeAll(childPid[1], &child, sizeof child);
        for (int fd = 3; fd < 256; ++fd) close(fd);
        int status = 0;
        waitpid(child, &status, 0);
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }

    Watched watched;
    watched.middle = middle;
    if (read(childPid[0], &watched.child, sizeof watched.child) != sizeof watched.child) std::abort();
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
    while (readable(fd, DEADLINE_MS) && (n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, n);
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

TEST(ParentWatchProcess, AnInputPipeAlreadyAtItsEndEndsTheChildAtOnce) {
    Watched watched = spawn(Input::closedPipe);
    EXPECT_EQ(exitStatus(watched.middle, DEADLINE_MS), 0);
    EXPECT_EQ(drained(watched.output), "");
    release(watched);
}

// An experiment, not a test: it runs only when asked for with
// --gtest_also_run_disabled_tests and prints what it measured. A timer of
// INTERVAL_MS whose handler takes SCAN_MS fires TICKS + 1 times; it reports
// the mean, least and greatest period, and the same for a handler that
// overruns the interval.
TEST(TimerSchedule, DISABLED_PeriodsWithASlowHandler) {
    constexpr int TICKS = 100;
    constexpr int INTERVAL_MS = 50;
    for (int scanMs : {20, 120}) {
        int times[2];
        ASSERT_EQ(pipe(times), 0);
        std::fflush(nullptr);
        pid_t runner = fork();
        if (runner == 0) {
            close(times[0]);
            static std::vector<Source> kept;
            static int fired = 0;
            const int out = times[1];
            Queue queue = queueCreate("voxtrail");
            kept.push_back(timerSource(queue, int64_t{INTERVAL_MS} * 1'000'000, [out, scanMs] {
                double now = std::chrono::duration<double, std::milli>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
                writeAll(out, &now, sizeof now);
                if (++fired > TICKS) _exit(0);
                std::this_thread::sleep_for(std::chrono::milliseconds(scanMs));
            }));
            sourceResume(kept.back());
            dispatchMain();
        }
        close(times[1]);
        std::vector<double> at;
        double t = 0;
        while (read(times[0], &t, sizeof t) == sizeof t) at.push_back(t);
        close(times[0]);
        waitpid(runner, nullptr, 0);
        ASSERT_EQ(at.size(), size_t{TICKS + 1});
        double least = 1e9, greatest = 0;
        for (size_t i = 1; i < at.size(); ++i) {
            least = std::min(least, at[i] - at[i - 1]);
            greatest = std::max(greatest, at[i] - at[i - 1]);
        }
        double mean = (at.back() - at.front()) / TICKS;
        std::printf("interval %d ms, handler %d ms: mean period %.3f ms (%.2f%% off), least %.3f, "
                    "greatest %.3f\n",
                    INTERVAL_MS, scanMs, mean, 100 * (mean - INTERVAL_MS) / INTERVAL_MS, least,
                    greatest);
        if (scanMs < INTERVAL_MS) {
            EXPECT_NEAR(mean, INTERVAL_MS, INTERVAL_MS * 0.05);
        }
    }
}

}  // namespace
}  // namespace voxtrail
