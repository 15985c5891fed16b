#include "voxtrail/detection/watch.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <limits>

#include "voxtrail/accessibility/target.h"
#include "voxtrail/detection/speakers.h"
#include "voxtrail/detection/text.h"
#include "voxtrail/system/output.h"
#include "voxtrail/system/parent_watch.h"
#include "voxtrail/system/process.h"
#include "voxtrail/system/system.h"

namespace voxtrail {
namespace {

constexpr int64_t DEFAULT_INTERVAL_MS = 200;
constexpr int64_t MIN_INTERVAL_MS = 50;
constexpr int64_t NS_PER_MS = 1'000'000;

// The state of the one watch of this process, alive until it exits.
WatchState watchState;

JsonValue speakersEvent(const SpeakerSet& found, double startSeconds) {
    std::vector<const Speaker*> sorted;
    sorted.reserve(found.size());
    for (const Speaker& speaker : found) sorted.push_back(&speaker);
    std::sort(sorted.begin(), sorted.end(), [](const Speaker* a, const Speaker* b) {
        return compareScalarValues(a->name, b->name) < 0;
    });
    JsonValue speakers = JsonValue::array();
    for (const Speaker* speaker : sorted) {
        speakers.push_back(JsonValue{{"id", speaker->id}, {"speaker", speaker->name}});
    }
    return JsonValue{{"speakers", std::move(speakers)},
                     {"t", static_cast<int64_t>(startSeconds * 1000)}};
}

std::string statisticsLine(const WatchState& state, bool budgetHit) {
    char line[160];
    std::snprintf(line, sizeof line,
                  "scan avg %.1f ms, max %.1f ms, %" PRId64 " nodes/poll, budget hit: %s",
                  state.totalMs / static_cast<double>(STATS_EVERY), state.maxMs,
                  state.totalNodes / STATS_EVERY, budgetHit ? "yes" : "no");
    return line;
}

}  // namespace

bool takeEveryPoll(std::vector<std::string>& arguments) {
    if (arguments.size() <= 2) return false;
    const auto kept = std::remove(arguments.begin() + 2, arguments.end(), EVERY_POLL_OPTION);
    const bool found = kept != arguments.end();
    arguments.erase(kept, arguments.end());
    return found;
}

std::optional<std::string> intervalReplaced(const std::vector<std::string>& arguments) {
    if (arguments.size() <= 3) return std::nullopt;
    const std::string& given = arguments[3];
    std::optional<int64_t> number = parseDecimal(given);
    if (!number)
        return "interval \"" + given + "\" is not a decimal integer: polling every " +
               std::to_string(DEFAULT_INTERVAL_MS) + " ms";
    if (*number < MIN_INTERVAL_MS)
        return "interval " + given + " is below " + std::to_string(MIN_INTERVAL_MS) +
               " ms: polling every " + std::to_string(MIN_INTERVAL_MS) + " ms";
    return std::nullopt;
}

int64_t watchInterval(const std::vector<std::string>& arguments) {
    if (arguments.size() <= 3) return DEFAULT_INTERVAL_MS;
    std::optional<int64_t> number = parseDecimal(arguments[3]);
    if (!number) return DEFAULT_INTERVAL_MS;
    return std::max(*number, MIN_INTERVAL_MS);
}

void watchTick(WatchState& state) {
    requireTrust();
    const double start = wallClockSeconds();
    const double deadline =
        monotonicSeconds() +
        static_cast<double>(std::max(state.intervalMs, MIN_TICK_DEADLINE_MS)) / 1000;

    // The application watched so far is kept while the registry keeps it;
    // only once it has gone is the first running instance looked up again.
    std::optional<AppRef> current = runningApp(state.bundleId, state.target);
    if (!current) {
        // An application that did not say its name may be the target: it is
        // looked for again at the next tick, and only a registry that can
        // tell ends the watch.
        if (registryUnsure()) return;
        fail(APP_NOT_RUNNING, APP_NOT_RUNNING_STATUS);
    }
    if (!state.target || state.target->key != current->key) {
        log(state.bundleId + " relaunched as pid " + std::to_string(current->pid));
        state.app = appElement(*current);
        state.target = std::move(current);
        // What a poll of the old process read says nothing of the new one.
        state.poll = Poll{};
    }

    Poll& poll = state.poll;
    if (!poll.search) {
        poll.startSeconds = start;
        poll.windows = windows(state.app);
    }
    while (poll.next < poll.windows.size()) {
        if (!poll.search) poll.search = startSearch(poll.windows[poll.next]);
        if (!continueSearch(poll.search, poll.budget, poll.stats, deadline, poll.found)) break;
        poll.search.reset();
        ++poll.next;
    }
    poll.scanMs += (wallClockSeconds() - start) * 1000;
    // A search stopped at the deadline: the next tick reads the rest of the
    // poll, and its line comes then.
    if (poll.search) return;

    ++state.polls;
    state.totalMs += poll.scanMs;
    if (state.maxMs <= poll.scanMs) state.maxMs = poll.scanMs;
    state.totalNodes += poll.stats.nodes;

    if (!poll.found.empty() || state.everyPoll) emit(speakersEvent(poll.found, poll.startSeconds));
    if (state.polls % STATS_EVERY == 0) {
        log(statisticsLine(state, poll.budget <= 0));
        state.totalMs = 0;
        state.maxMs = 0;
        state.totalNodes = 0;
    }
    state.poll = Poll{};
}

void watchCommand(const std::vector<std::string>& arguments, bool everyPoll) {
    watchState.bundleId = arguments[2];
    const int64_t intervalMs = watchInterval(arguments);
    watchState.intervalMs = intervalMs;
    watchState.everyPoll = everyPoll;
    // A mistaken interval still gives a watch, as a host that reads no log
    // expects; the log says what was taken instead.
    if (std::optional<std::string> replaced = intervalReplaced(arguments)) log(*replaced);
    // The ticks run on the first queue (on Linux in the main loop, on macOS
    // on a dispatch queue of their own). The parent watch gets a queue of
    // its own: a tick can be held in a request to an
    // application that does not answer, and the end must not wait for it.
    Queue queue = queueCreate(WATCH_QUEUE_LABEL);
    exitWithParent(queueCreate(PARENT_QUEUE_LABEL));
    watchState.target = resolveTarget(watchState.bundleId);
    if (watchState.target) watchState.app = appElement(*watchState.target);
    watchState.polls = 0;
    watchState.totalMs = 0;
    watchState.maxMs = 0;
    watchState.totalNodes = 0;

    // An interval too long to count in nanoseconds waits as long as it can.
    const int64_t intervalNs = intervalMs > std::numeric_limits<int64_t>::max() / NS_PER_MS
                                   ? std::numeric_limits<int64_t>::max()
                                   : intervalMs * NS_PER_MS;
    Source timer = timerSource(queue, intervalNs, [] { watchTick(watchState); });
    sourceResume(timer);
    retained.push_back(timer);
    dispatchMain();
}

}  // namespace voxtrail
