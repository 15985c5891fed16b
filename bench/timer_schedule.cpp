// An experiment on the platform's real timer source, run by hand:
//
//   cmake --build build --target timer_schedule && build/bench/timer_schedule
//
// A timer of INTERVAL_MS whose handler takes a given time fires TICKS + 1
// times in a process of its own; the experiment prints the mean, least and
// greatest period, once for a handler shorter than the interval and once for
// one that overruns it. It ends with status 1 when the mean period of the
// short handler is off by more than TOLERANCE.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

#include "voxtrail/system/system.h"

namespace voxtrail {
namespace {

constexpr int TICKS = 100;
constexpr int INTERVAL_MS = 50;
constexpr double TOLERANCE = 0.05;

bool writeAll(int fd, const void* data, size_t size) {
    return write(fd, data, size) == static_cast<ssize_t>(size);
}

// The times of every firing, in milliseconds, from a timer whose handler
// sleeps for handlerMs.
std::vector<double> firingTimes(int handlerMs) {
    int times[2];
    if (pipe(times) != 0) return {};
    std::fflush(nullptr);
    pid_t runner = fork();
    if (runner == 0) {
        close(times[0]);
        static std::vector<Source> kept;
        static int fired = 0;
        const int out = times[1];
        Queue queue = queueCreate("voxtrail");
        kept.push_back(timerSource(queue, int64_t{INTERVAL_MS} * 1'000'000, [out, handlerMs] {
            const double now = std::chrono::duration<double, std::milli>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count();
            writeAll(out, &now, sizeof now);
            if (++fired > TICKS) _exit(0);
            std::this_thread::sleep_for(std::chrono::milliseconds(handlerMs));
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
    return at;
}

}  // namespace
}  // namespace voxtrail

int main() {
    using namespace voxtrail;
    int status = 0;
    for (int handlerMs : {20, 120}) {
        const std::vector<double> at = firingTimes(handlerMs);
        if (at.size() != size_t{TICKS + 1}) {
            std::printf("handler %d ms: %zu firings instead of %d\n", handlerMs, at.size(),
                        TICKS + 1);
            status = 1;
            continue;
        }
        double least = at[1] - at[0], greatest = least;
        for (size_t i = 1; i < at.size(); ++i) {
            least = std::min(least, at[i] - at[i - 1]);
            greatest = std::max(greatest, at[i] - at[i - 1]);
        }
        const double mean = (at.back() - at.front()) / TICKS;
        std::printf(
            "interval %d ms, handler %d ms: mean period %.3f ms (%.2f%% off), least %.3f, "
            "greatest %.3f\n",
            INTERVAL_MS, handlerMs, mean, 100 * (mean - INTERVAL_MS) / INTERVAL_MS, least,
            greatest);
        if (handlerMs < INTERVAL_MS && std::abs(mean - INTERVAL_MS) > INTERVAL_MS * TOLERANCE) {
            status = 1;
        }
    }
    return status;
}
