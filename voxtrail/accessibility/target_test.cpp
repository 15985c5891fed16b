#include "voxtrail/accessibility/target.h"

#include <gtest/gtest.h>

#include <variant>

#include "voxtrail/accessibility/fake/ax_fake.h"
#include "voxtrail/accessibility/tree_testsupport.h"
#include "voxtrail/system/capture_testsupport.h"
#include "voxtrail/system/system_fake.h"

namespace voxtrail {
namespace {

using testsupport::makeElement;

TEST(Target, RunningAppTakesTheFirstInstanceEveryTime) {
    fake::reset();
    fake::setRunning("com.example.a", {42, 7});
    EXPECT_EQ(runningApp("com.example.a")->pid, 42);
    EXPECT_EQ(runningApp("com.example.a")->key, "42");
    // The bundle identifier is matched exactly, without case folding.
    EXPECT_EQ(runningApp("com.example.A"), std::nullopt);
    fake::setRunning("com.example.a", {});
    EXPECT_EQ(runningApp("com.example.a"), std::nullopt);
}

TEST(Target, RunningAppKeepsTheApplicationFoundWhileTheRegistryKeepsIt) {
    fake::reset();
    const AppRef helper{":1.7", 300};
    const AppRef meeting{":1.9", 300};
    const AppRef other{":1.12", 300};
    fake::setRunningApps("com.example.a", {meeting, other});
    std::optional<AppRef> kept = runningApp("com.example.a");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->key, meeting.key);
    const int64_t lookups = fake::requests().registry;

    // Another application now comes first: the one found is kept, and the
    // registry is not asked.
    fake::setRunningApps("com.example.a", {helper, meeting, other});
    EXPECT_EQ(runningApp("com.example.a", kept)->key, meeting.key);
    EXPECT_EQ(fake::requests().registry, lookups);

    // Once it has gone, the first running one is taken; with none, nothing.
    fake::setRunningApps("com.example.a", {other, helper});
    EXPECT_EQ(runningApp("com.example.a", kept)->key, other.key);
    fake::setRunningApps("com.example.a", {});
    EXPECT_EQ(runningApp("com.example.a", kept), std::nullopt);
}

TEST(Target, AppElementIsPreparedAndReturnedEvenWhenRefused) {
    fake::reset();
    Element app = appElement(AppRef{":1.42", 42});
    ASSERT_TRUE(app);
    EXPECT_EQ(app->key, ":1.42");
    EXPECT_EQ(app->pid, 42);
    EXPECT_EQ(app->messagingTimeout, 0.5f);
    ASSERT_EQ(app->written.size(), 1u);
    const AxValue& manual = app->written.at("AXManualAccessibility");
    ASSERT_TRUE(std::holds_alternative<bool>(manual.data));
    EXPECT_TRUE(std::get<bool>(manual.data));

    // An application that refuses the attribute still gives an element.
    Element gone = makeElement({});
    gone->vanished = true;
    fake::setApplication(":1.9", gone);
    Element refused = appElement(AppRef{":1.9", 9});
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->written.empty());
    EXPECT_EQ(fake::requests().created, 2);
}

TEST(Target, ResolveAppEndsTheProcessWhenTheTargetIsNotRunning) {
    fake::reset();
    EXPECT_EXIT(
        {
            testsupport::joinOutputAtExit();
            resolveApp("com.example.gone");
        },
        ::testing::ExitedWithCode(3), testsupport::exactly("{\"error\":\"app-not-running\"}\n|"));

    fake::setRunning("com.example.a", {5, 6});
    Element app = resolveApp("com.example.a");
    EXPECT_EQ(app->pid, 5);
    EXPECT_EQ(resolveTarget("com.example.a")->key, "5");
    EXPECT_EQ(app->messagingTimeout, 0.5f);
}

TEST(Target, AnApplicationThatDidNotAnswerIsNotReportedGone) {
    fake::reset();
    fake::resetSystem();
    fake::setRegistryUnsure(true);
    std::optional<AppRef> target;
    std::string out = testsupport::capturedStdout([&] { target = resolveTarget("org.example.Frozen"); });
    EXPECT_EQ(out, "");
    EXPECT_FALSE(target);
    EXPECT_EQ(fake::capturedStandardError(),
              "[voxtrail] org.example.Frozen not found, but an application on the bus did not say "
              "its name in time\n");
    EXPECT_TRUE(windows(resolveApp("org.example.Frozen")).empty());
}

TEST(Target, WindowsKeepsTheElementsOfAListAndNothingElse) {
    Element first = makeElement({});
    Element second = makeElement({});
    Element vanished = makeElement({{"AXWindows", fake::list({first})}});
    vanished->vanished = true;
    struct Case {
        const char* what;
        Element app;
        std::vector<Element> expected;
    };
    const Case cases[] = {
        {"no attribute", makeElement({}), {}},
        {"not a list", makeElement({{"AXWindows", fake::text("w")}}), {}},
        {"request fails", vanished, {}},
        {"empty list", makeElement({{"AXWindows", fake::list({})}}), {}},
        {"in order", makeElement({{"AXWindows", fake::list({second, first})}}), {second, first}},
        {"non-elements left out",
         makeElement({{"AXWindows", AxValue{AxList{AxValue{first}, AxValue{std::string("x")},
                                                   AxValue{second}}}}}),
         {first, second}},
    };
    for (const Case& c : cases) EXPECT_EQ(windows(c.app), c.expected) << c.what;
}

TEST(Target, ListWritesEachApplicationByTheNamesItIsKnownBy) {
    fake::reset();
    fake::setListed({
        AppListing{4242, "org.gnome.Calculator", "gnome-calculator", "gnome-calculator"},
        // An unknown pid and empty texts are left out; a line with no name
        // left to watch by is not written at all.
        AppListing{0, std::nullopt, "meetfixture", ""},
        AppListing{77, "", std::nullopt, std::nullopt},
        AppListing{78, std::nullopt, std::nullopt, std::nullopt},
    });
    EXPECT_EXIT(
        {
            testsupport::joinOutputAtExit();
            listCommand();
        },
        ::testing::ExitedWithCode(0),
        testsupport::exactly(
            "{\"bundleId\":\"org.gnome.Calculator\",\"executable\":\"gnome-calculator\","
            "\"name\":\"gnome-calculator\",\"pid\":4242}\n{\"name\":\"meetfixture\"}\n|"));
}

TEST(RequireTrustDeathTest, ReturnsOnlyWithThePermission) {
    fake::reset();
    fake::resetSystem();
    fake::setTrusted(true);
    EXPECT_EQ(testsupport::capturedStdout(requireTrust), "");
    fake::setTrusted(false);
    EXPECT_EXIT(
        {
            testsupport::joinOutputAtExit();
            requireTrust();
        },
        ::testing::ExitedWithCode(2), testsupport::exactly("{\"error\":\"not-trusted\"}\n|[voxtrail] not trusted: the permission is withheld\n"));
}

}  // namespace
}  // namespace voxtrail
