#include "voxtrail/detection/watch.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "voxtrail/accessibility/fake/ax_fake.h"
#include "voxtrail/accessibility/node.h"
#include "voxtrail/accessibility/target.h"
#include "voxtrail/accessibility/tree_testsupport.h"
#include "voxtrail/system/capture_testsupport.h"
#include "voxtrail/system/process.h"
#include "voxtrail/system/system_fake.h"

namespace voxtrail {
namespace {

using testsupport::capturedStdout;
using testsupport::exactly;

const std::string BUNDLE = "com.example.meeting";
constexpr int32_t PID = 4100;
// An epoch time whose milliseconds a double holds exactly.
constexpr double EPOCH = 1718000000.125;

Element label(const std::string& text, const std::string& domId = "") {
    std::map<std::string, AxValue, std::less<>> attributes = {{"AXDescription", fake::text(text)}};
    if (!domId.empty()) attributes["AXDOMIdentifier"] = fake::text(domId);
    return fake::element(std::move(attributes));
}

Element window(std::vector<Element> children) {
    Element w = fake::element({{"AXTitle", fake::text("Meeting")}});
    fake::setChildren(w, std::move(children));
    return w;
}

// Registers a running target whose application element shows these windows.
void runTarget(int32_t pid, std::vector<Element> windows) {
    fake::setRunning(BUNDLE, {pid});
    fake::setApplication(pid, fake::element({{"AXWindows", fake::list(std::move(windows))}}));
}

WatchState startedWatch() {
    WatchState state;
    state.bundleId = BUNDLE;
    state.target = resolveTarget(BUNDLE);
    state.app = appElement(*state.target);
    return state;
}

std::string tickOutput(WatchState& state) {
    return capturedStdout([&] { watchTick(state); });
}

class WatchTick : public ::testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        fake::resetSystem();
        fake::setTrusted(true);
        fake::setClock(EPOCH);
    }
};

TEST_F(WatchTick, PrintsOnlyWhenSomeoneIsFoundAndRepeatsEqualLines) {
    Element speaking = label("Meeting controls");
    runTarget(PID, {window({speaking})});
    WatchState state = startedWatch();

    EXPECT_EQ(tickOutput(state), "");

    speaking->attributes["AXDescription"] = fake::text("Alice is speaking");
    speaking->attributes["AXDOMIdentifier"] = fake::text("p-17");
    fake::setClock(EPOCH + 0.2);
    const std::string first = tickOutput(state);
    fake::setClock(EPOCH + 0.4);
    const std::string second = tickOutput(state);
    EXPECT_EQ(first, "{\"speakers\":[{\"id\":\"p-17\",\"speaker\":\"Alice\"}],\"t\":1718000000325}\n");
    EXPECT_EQ(second, "{\"speakers\":[{\"id\":\"p-17\",\"speaker\":\"Alice\"}],\"t\":1718000000525}\n");
    EXPECT_EQ(fake::capturedStandardError(), "");
    EXPECT_EQ(state.polls, 3);
}

TEST_F(WatchTick, EveryPollWritesItsLineAlsoWhenNobodySpeaks) {
    Element speaking = label("Meeting controls");
    runTarget(PID, {window({speaking})});
    WatchState state = startedWatch();
    state.everyPoll = true;
    EXPECT_EQ(tickOutput(state), "{\"speakers\":[],\"t\":1718000000125}\n");
    speaking->attributes["AXDescription"] = fake::text("Alice is speaking");
    fake::setClock(EPOCH + 0.2);
    EXPECT_EQ(tickOutput(state),
              "{\"speakers\":[{\"id\":\"Alice\",\"speaker\":\"Alice\"}],\"t\":1718000000325}\n");
}

TEST(WatchArguments, EveryPollIsTakenOutWhereverItStands) {
    struct Case {
        std::vector<std::string> given;
        bool everyPoll;
        std::vector<std::string> left;
    };
    const Case cases[] = {
        {{"voxtrail", "watch", "app"}, false, {"voxtrail", "watch", "app"}},
        {{"voxtrail", "watch", "app", "100", "--every-poll"}, true, {"voxtrail", "watch", "app", "100"}},
        {{"voxtrail", "watch", "--every-poll", "app"}, true, {"voxtrail", "watch", "app"}},
        {{"voxtrail", "watch", "app", "--every-poll", "100"}, true, {"voxtrail", "watch", "app", "100"}},
        // Alone it leaves no bundle identifier: missing-bundle-id.
        {{"voxtrail", "watch", "--every-poll"}, true, {"voxtrail", "watch"}},
        {{"voxtrail", "watch", "app", "--every-polls"}, false, {"voxtrail", "watch", "app", "--every-polls"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments = c.given;
        EXPECT_EQ(takeEveryPoll(arguments), c.everyPoll);
        EXPECT_EQ(arguments, c.left);
    }
}

TEST_F(WatchTick, SortsByScalarValuesOfTheComposedFormAndMergesWindows) {
    // The decomposed «Émile» sorts by its composed first letter, after every
    // ASCII letter; capitals come before small letters.
    runTarget(PID, {window({label("bob is speaking"), label("E\xCC\x81mile is speaking"),
                            label("Zoe is speaking")}),
                    window({label("adam is speaking"), label("Alice is speaking"),
                            label("Zoe is speaking")})});
    WatchState state = startedWatch();
    EXPECT_EQ(tickOutput(state),
              "{\"speakers\":[{\"id\":\"Alice\",\"speaker\":\"Alice\"},{\"id\":\"Zoe\",\"speaker\":"
              "\"Zoe\"},{\"id\":\"adam\",\"speaker\":\"adam\"},{\"id\":\"bob\",\"speaker\":\"bob\"},"
              "{\"id\":\"E\xCC\x81mile\",\"speaker\":\"E\xCC\x81mile\"}],\"t\":1718000000125}\n");
}

TEST_F(WatchTick, FollowsARelaunchedTarget) {
    runTarget(PID, {window({label("Alice is speaking")})});
    WatchState state = startedWatch();
    EXPECT_EQ(tickOutput(state), "{\"speakers\":[{\"id\":\"Alice\",\"speaker\":\"Alice\"}],\"t\":1718000000125}\n");
    const int64_t createdBefore = fake::requests().created;

    runTarget(PID + 1, {window({label("Bob is speaking")})});
    EXPECT_EQ(tickOutput(state), "{\"speakers\":[{\"id\":\"Bob\",\"speaker\":\"Bob\"}],\"t\":1718000000125}\n");
    EXPECT_EQ(fake::capturedStandardError(), "[voxtrail] " + BUNDLE + " relaunched as pid 4101\n");
    EXPECT_EQ(state.target->pid, PID + 1);
    EXPECT_EQ(state.app->pid, PID + 1);

    // The new element is kept: the next tick makes none and logs nothing.
    tickOutput(state);
    EXPECT_EQ(fake::requests().created, createdBefore + 1);
    EXPECT_EQ(fake::capturedStandardError(), "[voxtrail] " + BUNDLE + " relaunched as pid 4101\n");
}

TEST_F(WatchTick, AnAbsentStoredPidCountsAsARelaunch) {
    runTarget(PID, {});
    WatchState state = startedWatch();
    state.target.reset();
    EXPECT_EQ(tickOutput(state), "");
    EXPECT_EQ(fake::capturedStandardError(), "[voxtrail] " + BUNDLE + " relaunched as pid 4100\n");
}

TEST_F(WatchTick, ARegistryThatCannotTellKeepsTheWatchLookingInsteadOfEndingIt) {
    runTarget(PID, {window({label("Alice is speaking")})});
    WatchState state = startedWatch();
    state.target.reset();
    fake::setRunning(BUNDLE, {});
    fake::setRegistryUnsure(true);
    EXPECT_EQ(tickOutput(state), "");
    EXPECT_EQ(tickOutput(state), "");
    EXPECT_EQ(fake::capturedStandardError(), "");

    // Once it answers, it is read; once the registry can tell it is gone,
    // the watch ends.
    runTarget(PID, {window({label("Alice is speaking")})});
    EXPECT_EQ(tickOutput(state), "{\"speakers\":[{\"id\":\"Alice\",\"speaker\":\"Alice\"}],\"t\":1718000000125}\n");
    fake::setRunning(BUNDLE, {});
    fake::setRegistryUnsure(false);
    EXPECT_EXIT(
        {
            testsupport::joinOutputAtExit();
            watchTick(state);
        },
        ::testing::ExitedWithCode(3),
        testsupport::exactly("{\"error\":\"app-not-running\"}\n|[voxtrail] " + BUNDLE +
                             " relaunched as pid 4100\n"));
}

TEST_F(WatchTick, APollThatOutlastsItsTickGoesOnAtTheNextAndALaunchStartsAnew) {
    // Each element takes 0.4 s to answer, so the first tick stops after the
    // third read, past its deadline of a second, and prints nothing; the
    // next tick reads the last label and prints what the poll found, at the
    // time the poll began.
    std::vector<Element> labels = {label("Agenda"), label("Alice is speaking"),
                                    label("Bob is speaking")};
    Element first = window(labels);
    for (const Element& e : labels) e->answerSeconds = 0.4;
    first->answerSeconds = 0.4;
    runTarget(PID, {first});
    WatchState state = startedWatch();
    EXPECT_EQ(tickOutput(state), "");
    EXPECT_EQ(state.polls, 0);
    EXPECT_EQ(testsupport::nodeReads().size(), 3u);
    // A poll starts with a refresh of the application, once, however many
    // ticks it takes.
    EXPECT_EQ(fake::requests().refreshes, std::vector<const ElementImpl*>{state.app.get()});
    EXPECT_EQ(tickOutput(state),
              "{\"speakers\":[{\"id\":\"Alice\",\"speaker\":\"Alice\"},{\"id\":\"Bob\","
              "\"speaker\":\"Bob\"}],\"t\":1718000000125}\n");
    EXPECT_EQ(state.polls, 1);
    EXPECT_EQ(testsupport::nodeReads().size(), 4u);
    EXPECT_EQ(fake::requests().refreshes.size(), 1u);

    // A relaunch while a poll goes on drops it: the new process is read
    // from its start, and the line has the time of the tick that began it.
    EXPECT_EQ(tickOutput(state), "");
    runTarget(PID + 1, {window({label("Cy is speaking")})});
    fake::setClock(EPOCH + 10);
    EXPECT_EQ(tickOutput(state),
              "{\"speakers\":[{\"id\":\"Cy\",\"speaker\":\"Cy\"}],\"t\":1718000010125}\n");
    EXPECT_EQ(state.polls, 2);
}

// Runs `count` ticks whose scans last `ms` milliseconds each.
void runTicks(WatchState& state, int count, double ms) {
    fake::setClockStep(ms / 1000);
    for (int i = 0; i < count; ++i) tickOutput(state);
    fake::setClockStep(0);
}

TEST_F(WatchTick, StatisticsLineEveryFiftyTicks) {
    Element first = window({label("a"), label("b")});
    runTarget(PID, {first});
    WatchState state = startedWatch();

    // 49 scans of 3 elements and 1 ms, then one of 40 elements and 26 ms:
    // 75 ms and 187 elements over 50 ticks.
    runTicks(state, STATS_EVERY - 1, 1);
    EXPECT_EQ(fake::capturedStandardError(), "");
    std::vector<Element> many(39, label("x"));
    fake::setChildren(first, many);
    runTicks(state, 1, 26);
    EXPECT_EQ(fake::capturedStandardError(),
              "[voxtrail] scan avg 1.5 ms, max 26.0 ms, 3 nodes/poll, budget hit: no\n");
    EXPECT_EQ(state.totalMs, 0);
    EXPECT_EQ(state.maxMs, 0);
    EXPECT_EQ(state.totalNodes, 0);
    EXPECT_EQ(state.polls, STATS_EVERY);

    // The next window starts from zero and its line comes with tick 100.
    fake::capturedStandardError().clear();
    runTicks(state, STATS_EVERY, 2);
    EXPECT_EQ(fake::capturedStandardError(),
              "[voxtrail] scan avg 2.0 ms, max 2.0 ms, 40 nodes/poll, budget hit: no\n");
}

TEST_F(WatchTick, WithoutWindowsNothingIsPrintedAndNothingRead) {
    runTarget(PID, {});
    WatchState state = startedWatch();
    std::string printed;
    for (int i = 0; i < STATS_EVERY; ++i) printed += tickOutput(state);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(fake::capturedStandardError(),
              "[voxtrail] scan avg 0.0 ms, max 0.0 ms, 0 nodes/poll, budget hit: no\n");
}

TEST_F(WatchTick, OneBudgetIsSharedByAllWindows) {
    // 1 + 4999 and 1 + 3000 elements: 8001 in all, one more than the
    // budget. The first poll gives each window half of it, so the second
    // is read whole and its speaker, at its very end, is found; from then
    // on the second window gets what it needed, rounded up to 3008, and
    // the first the rest: 7001 elements, then 7993 in every poll.
    std::vector<Element> firstChildren(4999, label("x"));
    std::vector<Element> secondChildren(2999, label("y"));
    secondChildren.push_back(label("Alice is speaking"));
    runTarget(PID, {window(firstChildren), window(secondChildren)});
    WatchState state = startedWatch();

    for (int i = 0; i < STATS_EVERY; ++i) {
        EXPECT_EQ(tickOutput(state),
                  "{\"speakers\":[{\"id\":\"Alice\",\"speaker\":\"Alice\"}],\"t\":1718000000125}\n")
            << "poll " << i + 1;
    }
    EXPECT_EQ(fake::capturedStandardError(),
              "[voxtrail] scan avg 0.0 ms, max 0.0 ms, 7973 nodes/poll, budget hit: yes\n");
}

TEST_F(WatchTick, AWindowThatTakesTheWholeBudgetHidesNoWindowAfterIt) {
    // The first window holds far more than the budget, as a spreadsheet's
    // table claims millions of cells; the speaker is in the window after
    // it, in every poll, and no poll reads more than the budget.
    Element table = window(std::vector<Element>(3 * WATCH_NODE_BUDGET, label("cell")));
    Element document = window({label("Heading"), label("Alice is speaking")});
    runTarget(PID, {table, document});
    WatchState state = startedWatch();
    for (int i = 0; i < STATS_EVERY; ++i) {
        EXPECT_EQ(tickOutput(state),
                  "{\"speakers\":[{\"id\":\"Alice\",\"speaker\":\"Alice\"}],\"t\":1718000000125}\n")
            << "poll " << i + 1;
    }
    // Half the budget in the first poll, then all of it but the 61 elements
    // that the document's share holds over what it needs.
    EXPECT_EQ(fake::capturedStandardError(),
              "[voxtrail] scan avg 0.0 ms, max 0.0 ms, 7860 nodes/poll, budget hit: yes\n");
}

TEST(WindowShares, EqualPartsAndWhatAWindowNeeds) {
    using Needs = std::vector<std::optional<int64_t>>;
    using Shares = std::vector<int64_t>;
    const std::optional<int64_t> cut;
    struct Case {
        const char* what;
        Needs needs;
        Shares shares;
    };
    const Case cases[] = {
        {"no windows", {}, {}},
        {"one window", {cut}, {8000}},
        {"nothing known yet", {cut, cut, cut}, {2666, 2667, 2667}},
        {"a small window after a huge one", {cut, 500}, {7488, 512}},
        {"every window small", {300, 500}, {7488, 512}},
        {"one window needs more than its part", {6000, 3001}, {4992, 3008}},
        {"two huge and a small one", {cut, 1000, cut}, {3488, 1024, 3488}},
        {"more windows than elements", {cut, cut, cut}, {0, 0, 1}},
    };
    for (const Case& c : cases) {
        int64_t budget = std::string(c.what) == "more windows than elements" ? 1 : WATCH_NODE_BUDGET;
        EXPECT_EQ(windowShares(c.needs, budget), c.shares) << c.what;
    }
}

TEST_F(WatchTick, ATreeOfExactlyTheBudgetCountsAsAHit) {
    runTarget(PID, {window(std::vector<Element>(WATCH_NODE_BUDGET - 1, label("x")))});
    WatchState state = startedWatch();
    runTicks(state, STATS_EVERY, 0);
    EXPECT_EQ(fake::capturedStandardError(),
              "[voxtrail] scan avg 0.0 ms, max 0.0 ms, 8000 nodes/poll, budget hit: yes\n");
}

TEST_F(WatchTick, TrustWithdrawnEndsWithStatus2) {
    runTarget(PID, {window({label("Alice is speaking")})});
    WatchState state = startedWatch();
    tickOutput(state);
    fake::setTrusted(false);
    EXPECT_EXIT(
        {
            testsupport::joinOutputAtExit();
            watchTick(state);
        },
        ::testing::ExitedWithCode(2), exactly("{\"error\":\"not-trusted\"}\n|[voxtrail] not trusted: the permission is withheld\n"));
}

TEST_F(WatchTick, TargetGoneEndsWithStatus3) {
    runTarget(PID, {window({label("Alice is speaking")})});
    WatchState state = startedWatch();
    tickOutput(state);
    fake::setRunning(BUNDLE, {});
    EXPECT_EXIT(
        {
            testsupport::joinOutputAtExit();
            watchTick(state);
        },
        ::testing::ExitedWithCode(3), exactly("{\"error\":\"app-not-running\"}\n|"));
}

// Applications behind one sandbox proxy: every connection is held by the
// proxy's process, so only their bus names tell them apart; each logs the
// application's own process.
const AppRef HELPER{":1.20", 5200};
const AppRef MEETING{":1.21", 5201};
const AppRef SECOND{":1.22", 5202};

void runApps(std::vector<AppRef> apps) {
    for (const AppRef& app : apps) {
        const std::string who = "Meeting " + app.key;
        fake::setApplication(app.key, fake::element({{"AXWindows", fake::list({window({label(
                                                         who + " is speaking")})})}}));
    }
    fake::setRunningApps(BUNDLE, std::move(apps));
}

std::string speakerLine(const AppRef& app) {
    const std::string who = "Meeting " + app.key;
    return "{\"speakers\":[{\"id\":\"" + who + "\",\"speaker\":\"" + who +
           "\"}],\"t\":1718000000125}\n";
}

std::string relaunchLine(const AppRef& app) {
    return "[voxtrail] " + BUNDLE + " relaunched as pid " + std::to_string(app.pid) + "\n";
}

TEST_F(WatchTick, KeepsTheApplicationWhileItsConnectionStays) {
    runApps({MEETING});
    WatchState state = startedWatch();
    EXPECT_EQ(tickOutput(state), speakerLine(MEETING));
    // A helper behind the same proxy registers and now comes first in the
    // registry: the meeting is still the one read, and nothing is logged.
    runApps({HELPER, MEETING});
    const int64_t created = fake::requests().created;
    const int64_t lookups = fake::requests().registry;
    EXPECT_EQ(tickOutput(state), speakerLine(MEETING));
    EXPECT_EQ(fake::requests().created, created);
    EXPECT_EQ(fake::requests().registry, lookups);
    EXPECT_EQ(fake::capturedStandardError(), "");
}

TEST_F(WatchTick, MovesToTheFirstInstanceWhenTheWatchedOneLeaves) {
    runApps({MEETING, SECOND});
    WatchState state = startedWatch();
    EXPECT_EQ(tickOutput(state), speakerLine(MEETING));
    EXPECT_EQ(fake::capturedStandardError(), "");

    runApps({SECOND});
    EXPECT_EQ(tickOutput(state), speakerLine(SECOND));
    EXPECT_EQ(fake::capturedStandardError(), relaunchLine(SECOND));
    EXPECT_EQ(state.target->key, SECOND.key);

    // A new connection counts as a relaunch even when its process is the
    // one seen before, as when the same process registers again.
    const AppRef again{":1.30", SECOND.pid};
    runApps({again});
    EXPECT_EQ(tickOutput(state), speakerLine(again));
    EXPECT_EQ(fake::capturedStandardError(), relaunchLine(SECOND) + relaunchLine(again));
    EXPECT_EQ(state.target->key, again.key);
}

TEST_F(WatchTick, EndsWithStatus3WhenTheConnectionLeavesAndNoneMatches) {
    runApps({MEETING});
    WatchState state = startedWatch();
    tickOutput(state);
    // The helper is running, but under another name: it does not match.
    fake::setRunningApps("com.example.helper", {HELPER});
    fake::setRunningApps(BUNDLE, {});
    EXPECT_EXIT(
        {
            testsupport::joinOutputAtExit();
            watchTick(state);
        },
        ::testing::ExitedWithCode(3), exactly("{\"error\":\"app-not-running\"}\n|"));
}

// What one tick asks: the registry at most once, whether the backend keeps
// the application found without asking (Linux) or only the registry can
// tell (macOS); each element of the window once, in one batch read; and
// where the backend gives no stamps, nothing of what it read is kept.
TEST_F(WatchTick, OneTickAsksTheRegistryAtMostOnceAndReadsEachElementOnce) {
    struct Step {
        const char* what;
        std::vector<AppRef> running;
        int64_t questionsWhenKept;
        int64_t questionsWhenNotKept;
    };
    const Step steps[] = {
        {"the same first instance", {MEETING, SECOND}, 0, 1},
        {"another comes first", {SECOND, MEETING}, 0, 1},
        {"the first quits", {SECOND}, 1, 1},
    };
    for (const bool keeps : {true, false}) {
        fake::reset();
        fake::resetSystem();
        fake::setTrusted(true);
        fake::setRegistryKeeps(keeps);
        runApps({MEETING, SECOND});
        WatchState state = startedWatch();
        for (const Step& step : steps) {
            SCOPED_TRACE(std::string(keeps ? "kept: " : "not kept: ") + step.what);
            runApps(step.running);
            const fake::Requests before = fake::requests();
            const size_t readBefore = testsupport::nodeReads().size();
            tickOutput(state);
            EXPECT_EQ(fake::requests().registry - before.registry,
                      keeps ? step.questionsWhenKept : step.questionsWhenNotKept);
            // The window and its one label, then the window list itself.
            EXPECT_EQ(testsupport::nodeReads().size() - readBefore, 2u);
            EXPECT_EQ(fake::requests().single - before.single, 1);

            // No handle of what a tick read outlives it.
            const std::vector<Element> shown = windows(state.app);
            ASSERT_EQ(shown.size(), 1u);
            const Element window = shown[0];
            const Element child = readNode(window).children.at(0);
            const long windowUses = window.use_count();
            const long childUses = child.use_count();
            tickOutput(state);
            EXPECT_EQ(window.use_count(), windowUses);
            EXPECT_EQ(child.use_count(), childUses);
        }
    }
}

TEST(WatchInterval, ArgumentsTable) {
    // A replaced interval is logged, saying what is taken instead.
    const std::string notDecimal = " is not a decimal integer: polling every 200 ms";
    const std::string below = " is below 50 ms: polling every 50 ms";
    struct Case {
        std::vector<std::string> extra;
        int64_t interval;
        std::string logged;
    };
    const Case cases[] = {
        {{}, 200, ""},
        {{"1000"}, 1000, ""},
        {{"51"}, 51, ""},
        {{"50"}, 50, ""},
        {{"10"}, 50, "interval 10" + below},
        {{"0"}, 50, "interval 0" + below},
        {{"-5"}, 50, "interval -5" + below},
        {{"+75"}, 75, ""},
        {{"abc"}, 200, "interval \"abc\"" + notDecimal},
        {{"1e3"}, 200, "interval \"1e3\"" + notDecimal},
        {{""}, 200, "interval \"\"" + notDecimal},
        {{" 60"}, 200, "interval \" 60\"" + notDecimal},
        {{"99999999999999999999"}, 200, "interval \"99999999999999999999\"" + notDecimal},
        {{"75", "9"}, 75, ""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments = {"voxtrail", "watch", BUNDLE};
        arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());
        SCOPED_TRACE(c.extra.empty() ? "(none)" : c.extra[0]);
        EXPECT_EQ(watchInterval(arguments), c.interval);
        EXPECT_EQ(intervalReplaced(arguments).value_or(""), c.logged);
    }
}

// For use in a death test: at exit, writes every source that the fake system
// made, in order, one per line, as "<kind> <interval or pid or fd> on <queue
// label>[ resumed]",
// followed by the number of retained sources. Exit handlers run last first,
// so this comes after what joinOutputAtExit writes when registered before it.
void describeSourcesAtExit() {
    std::atexit([] {
        std::string text;
        for (const Source& source : fake::sources()) {
            switch (source->kind) {
                case SourceImpl::Kind::timer:
                    text += "timer " + std::to_string(source->intervalNs);
                    break;
                case SourceImpl::Kind::processExit:
                    text += "exit " + std::to_string(source->pid);
                    break;
                case SourceImpl::Kind::read:
                    text += "read " + std::to_string(source->fd);
                    break;
            }
            text += " on " + source->queue->label;
            text += source->resumed ? " resumed\n" : "\n";
        }
        text += "retained " + std::to_string(retained.size()) + "\n";
        std::fputs(text.c_str(), stderr);
    });
}

class WatchCommand : public WatchTick {
protected:
    void SetUp() override {
        WatchTick::SetUp();
        retained.clear();
    }
};

TEST_F(WatchCommand, SetsUpTheParentWatchThenTheTimerAndParks) {
    runTarget(PID, {window({label("Alice is speaking")})});
    // The fake main loop ends the process with status 0 as soon as it is
    // entered; nothing may have been printed by then.
    EXPECT_EXIT(
        {
            describeSourcesAtExit();
            testsupport::joinOutputAtExit();
            watchCommand({"voxtrail", "watch", BUNDLE, "120"});
        },
        ::testing::ExitedWithCode(0),
        // The parent watch runs on a queue of its own, the ticks on the first.
        "^\\|exit [0-9]+ on voxtrail.parent resumed\n(read 0 on voxtrail.parent resumed\n)?"
        "timer 120000000 on voxtrail resumed\nretained [23]\n$");
}

TEST_F(WatchCommand, TargetNotRunningEndsAfterTheParentWatch) {
    EXPECT_EXIT(
        {
            describeSourcesAtExit();
            testsupport::joinOutputAtExit();
            watchCommand({"voxtrail", "watch", BUNDLE});
        },
        ::testing::ExitedWithCode(3),
        "^\\{\"error\":\"app-not-running\"\\}\n\\|exit [0-9]+ on voxtrail.parent resumed\n"
        "(read 0 on voxtrail.parent resumed\n)?retained [12]\n$");
}

}  // namespace
}  // namespace voxtrail
