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
constexpr int64_t SHARE_STEP = 64;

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

// A window's share when it needed `need` elements: at least one more, which
// tells a window read whole (it leaves some of its share) from one that its
// share cut short, rounded up to a step, so that the shares stay the same
// while a window's size moves a little. A search takes again what it found
// in a window only when it enters it with the budget it entered with
// before, so a share that moved would read a large window anew.
int64_t roundedNeed(int64_t need) {
    return (need / SHARE_STEP + 1) * SHARE_STEP;
}

// What each window needed in the last poll, where that is known: a window
// told again by its key, or without keys by its place in a list as long.
std::vector<std::optional<int64_t>> lastNeeds(const std::vector<Element>& windows,
                                              const std::vector<WindowDemand>& demands) {
    std::vector<std::optional<int64_t>> needs(windows.size());
    for (size_t i = 0; i < windows.size(); ++i) {
        std::optional<uintptr_t> key = axElementKey(windows[i]);
        const WindowDemand* last = nullptr;
        if (key) {
            for (const WindowDemand& d : demands)
                if (d.key == key) last = &d;
        } else if (demands.size() == windows.size() && !demands[i].key) {
            last = &demands[i];
        }
        if (last && !last->cut) needs[i] = last->nodes;
    }
    return needs;
}

// Starts the poll's next window with its share.
void beginWindow(Poll& poll) {
    poll.search = startSearch(poll.windows[poll.next]);
    poll.windowStart = std::min(poll.shares[poll.next], poll.budget);
    poll.windowBudget = poll.windowStart;
}

// Ends the window just read: what it took comes off the poll's budget.
void endWindow(Poll& poll) {
    int64_t read = poll.windowStart - std::max<int64_t>(poll.windowBudget, 0);
    bool cut = poll.windowBudget <= 0;
    poll.budget -= read;
    poll.cut = poll.cut || cut;
    poll.demands.push_back(WindowDemand{axElementKey(poll.windows[poll.next]), read, cut});
    poll.search.reset();
    ++poll.next;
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

std::vector<int64_t> windowShares(const std::vector<std::optional<int64_t>>& needs,
                                  int64_t budget) {
    const size_t n = needs.size();
    std::vector<int64_t> shares(n, 0);
    if (n == 0) return shares;
    // The windows that needed the least are served first; each gets what it
    // needed or an equal part of what is left, whichever is less.
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        if (!needs[b]) return needs[a].has_value();
        return needs[a] && *needs[a] < *needs[b];
    });
    int64_t left = std::max<int64_t>(budget, 0);
    for (size_t k = 0; k < n; ++k) {
        int64_t equal = left / static_cast<int64_t>(n - k);
        size_t i = order[k];
        shares[i] = needs[i] ? std::min(roundedNeed(*needs[i]), equal) : equal;
        left -= shares[i];
    }
    // What the division left over, and what no window needed, go to the
    // first window.
    shares[0] += left;
    return shares;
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
        state.demands.clear();
    }

    Poll& poll = state.poll;
    if (!poll.search) {
        poll.startSeconds = start;
        axRefresh(state.app);
        poll.windows = windows(state.app);
        poll.shares = windowShares(lastNeeds(poll.windows, state.demands), poll.budget);
    }
    while (poll.next < poll.windows.size()) {
        if (!poll.search) beginWindow(poll);
        if (!continueSearch(poll.search, poll.windowBudget, poll.stats, deadline, poll.found))
            break;
        endWindow(poll);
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
    state.demands = std::move(poll.demands);
    if (state.polls % STATS_EVERY == 0) {
        log(statisticsLine(state, poll.budget <= 0 || poll.cut));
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
