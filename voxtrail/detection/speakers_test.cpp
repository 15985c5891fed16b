#include "voxtrail/detection/speakers.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "voxtrail/accessibility/ax_fake.h"
#include "voxtrail/accessibility/tree_testsupport.h"

namespace voxtrail {
namespace {

using testsupport::Attributes;
using testsupport::makeElement;
using Found = std::set<std::pair<std::string, std::string>>;

Found found(const SpeakerSet& speakers) {
    Found result;
    for (const Speaker& s : speakers) result.emplace(s.name, s.id);
    return result;
}

Found search(const Element& root, int64_t budget = 100) {
    ScanStats stats;
    return found(findSpeakers(root, budget, stats));
}

Attributes desc(const char* text, Attributes more = {}) {
    more["AXDescription"] = fake::text(text);
    return more;
}

TEST(Speakers, OneElementTakesItsKeyFromDomIdThenIdentifierThenName) {
    struct Case {
        Attributes attributes;
        Found expected;
    };
    const AxValue domId = fake::text("p-17");
    const AxValue identifier = fake::text("tile-3");
    const Case cases[] = {
        {desc("Alice is speaking", {{"AXDOMIdentifier", domId}, {"AXIdentifier", identifier}}),
         {{"Alice", "p-17"}}},
        {desc("Alice is speaking", {{"AXIdentifier", identifier}}), {{"Alice", "tile-3"}}},
        {desc("Alice is speaking"), {{"Alice", "Alice"}}},
        // A DOM identifier that is present but empty is still the key.
        {desc("Alice is speaking",
              {{"AXDOMIdentifier", fake::text("")}, {"AXIdentifier", identifier}}),
         {{"Alice", ""}}},
        // A DOM identifier that is not a text is absent.
        {desc("Alice is speaking", {{"AXDOMIdentifier", AxValue{AxPoint{}}}}),
         {{"Alice", "Alice"}}},
        // Only the first text with a marker counts, the description first.
        {desc("Alice is speaking", {{"AXValue", fake::text("Bob is speaking")}}),
         {{"Alice", "Alice"}}},
        {desc("Alice is speaking", {{"AXTitle", fake::text("Bob is speaking")}}),
         {{"Alice", "Alice"}}},
        {desc("Alice", {{"AXHelp", fake::text("Bob talking now")}}), {{"Bob", "Bob"}}},
        {desc("", {{"AXTitle", fake::text("Bob is talking")}}), {{"Bob", "Bob"}}},
        {desc("Alice"), {}},
        // A root that names nobody beside its marker has no ancestor to ask.
        {desc("Speaking"), {}},
    };
    for (const Case& c : cases) {
        fake::reset();
        EXPECT_EQ(search(makeElement(c.attributes)), c.expected)
            << ::testing::PrintToString(c.expected);
    }
}

TEST(Speakers, BareMarkerTakesTheNameOfTheNearestNameLikeAncestor) {
    fake::reset();
    const Attributes ids = {{"AXDOMIdentifier", fake::text("d")},
                            {"AXIdentifier", fake::text("i")}};
    struct Case {
        Attributes parent;
        Found expected;
    };
    const Case cases[] = {
        {desc("Carol", ids), {{"Carol", "d"}}},
        {desc("Carol", {{"AXIdentifier", fake::text("i")}}), {{"Carol", "i"}}},
        {desc("Carol"), {{"Carol", "Carol"}}},
        // The first name-like text of the ancestor, in text order.
        {desc("Line\nfeed", {{"AXTitle", fake::text("Carol")}, {"AXValue", fake::text("Dave")}}),
         {{"Carol", "Carol"}}},
    };
    for (const Case& c : cases) {
        Element root = makeElement({}, {makeElement(c.parent, {makeElement(desc("Speaking"))})});
        EXPECT_EQ(search(root), c.expected) << ::testing::PrintToString(c.expected);
    }

    // A parent with nothing name-like is passed over for the grandparent,
    // whose own label names Dave and whose next text is the name.
    Element grandparent =
        makeElement(desc("Dave is speaking", {{"AXTitle", fake::text("Carol")}}),
                    {makeElement(desc("two\nlines"), {makeElement(desc("Speaking"))})});
    EXPECT_EQ(search(grandparent), (Found{{"Dave", "Dave"}, {"Carol", "Carol"}}));

    // With no name-like ancestor at all nothing is added.
    Element nameless = makeElement(desc("Someone is speaking"), {makeElement(desc("Speaking"))});
    EXPECT_EQ(search(nameless), (Found{{"Someone", "Someone"}}));
}

TEST(Speakers, EverySpeakingElementCountsAndEqualKeysMerge) {
    fake::reset();
    // The children of a speaking element are searched too, also below a
    // root that names nobody.
    Element root = makeElement(
        desc("Speaking"),
        {makeElement(desc("Alice is speaking"), {makeElement(desc("Bob is speaking"))}),
         makeElement(desc("Alice is speaking")),
         makeElement(desc("Alice is speaking", {{"AXDOMIdentifier", fake::text("p-2")}}))});
    EXPECT_EQ(search(root), (Found{{"Alice", "Alice"}, {"Bob", "Bob"}, {"Alice", "p-2"}}));
}

TEST(Speakers, CanonicallyEquivalentSpeakersAreOne) {
    const Speaker composed{"Zo\u00eb", "caf\u00e9"};
    const Speaker decomposed{"Zoe\u0308", "cafe\u0301"};
    EXPECT_EQ(composed, decomposed);
    EXPECT_EQ(SpeakerHash{}(composed), SpeakerHash{}(decomposed));
    EXPECT_FALSE((composed == Speaker{"Zo\u00eb", "cafe"}));
    EXPECT_FALSE((composed == Speaker{"caf\u00e9", "Zo\u00eb"}));

    fake::reset();
    Element root = makeElement({}, {makeElement(desc("Zo\u00eb is speaking")),
                                    makeElement(desc("Zoe\u0308 is speaking"))});
    int64_t budget = 10;
    ScanStats stats;
    EXPECT_EQ(findSpeakers(root, budget, stats).size(), 1u);
}

TEST(Speakers, BudgetIsSharedAndSpentInPreOrder) {
    fake::reset();
    // root, then a and its child a1, then b: four elements.
    Element root =
        makeElement(desc("Speaking"), {makeElement(desc("Ann"), {makeElement(desc("Speaking"))}),
                                       makeElement(desc("Bob is speaking"))});
    struct Case {
        int64_t budget;
        int64_t left;
        int64_t read;
        Found expected;
    };
    const Case cases[] = {
        {-3, -3, 0, {}},
        {0, 0, 0, {}},
        {1, 0, 1, {}},
        {3, 0, 3, {{"Ann", "Ann"}}},
        {4, 0, 4, {{"Ann", "Ann"}, {"Bob", "Bob"}}},
        {10, 6, 4, {{"Ann", "Ann"}, {"Bob", "Bob"}}},
    };
    for (const Case& c : cases) {
        fake::reset();
        int64_t budget = c.budget;
        ScanStats stats{5};
        EXPECT_EQ(found(findSpeakers(root, budget, stats)), c.expected) << c.budget;
        EXPECT_EQ(budget, c.left) << c.budget;
        EXPECT_EQ(stats.nodes, 5 + c.read) << c.budget;
        EXPECT_EQ(fake::requests().batch, c.read) << c.budget;
        EXPECT_EQ(fake::requests().single, 0) << c.budget;
    }

    // A budget of one reads the root alone, which may name a speaker itself;
    // a second call on the spent budget reads nothing.
    int64_t budget = 1;
    ScanStats stats;
    Element speakingRoot =
        makeElement(desc("Eve is speaking"), {makeElement(desc("Bob is speaking"))});
    EXPECT_EQ(found(findSpeakers(speakingRoot, budget, stats)), (Found{{"Eve", "Eve"}}));
    EXPECT_TRUE(findSpeakers(speakingRoot, budget, stats).empty());
    EXPECT_EQ(stats.nodes, 1);
    EXPECT_EQ(budget, 0);
}

TEST(Speakers, SharedElementIsReadOncePerPathAndVanishedOnesStillCost) {
    fake::reset();
    Element shared = makeElement(desc("Ann is speaking"));
    Element vanished = makeElement(desc("Bob is speaking"), {makeElement(desc("Cy is speaking"))});
    vanished->vanished = true;
    Element root =
        makeElement({}, {makeElement({}, {shared}), makeElement({}, {shared}), vanished});
    int64_t budget = 100;
    ScanStats stats;
    EXPECT_EQ(found(findSpeakers(root, budget, stats)), (Found{{"Ann", "Ann"}}));
    EXPECT_EQ(stats.nodes, 6);
    EXPECT_EQ(budget, 94);
    std::vector<const ElementImpl*> reads;
    for (const auto& [element, batch] : fake::requests().order) reads.push_back(element);
    EXPECT_EQ(std::count(reads.begin(), reads.end(), shared.get()), 2);
}

TEST(Speakers, SurvivesADeepChain) {
    fake::reset();
    const int64_t LENGTH = testsupport::deepChainLength();
    std::vector<Element> chain = testsupport::makeChain(static_cast<size_t>(LENGTH));
    fake::setChildren(chain.back(), {makeElement(desc("Speaking"))});
    chain.front()->attributes["AXTitle"] = fake::text("Root");
    int64_t budget = 2 * LENGTH;
    ScanStats stats;
    // The bare marker at the bottom finds its name at the top of the chain.
    EXPECT_EQ(found(findSpeakers(chain.front(), budget, stats)), (Found{{"Root", "Root"}}));
    EXPECT_EQ(stats.nodes, LENGTH + 1);
    fake::reset();
    testsupport::releaseChain(chain);
}

}  // namespace
}  // namespace voxtrail
