#include "voxtrail/detection/speakers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <utility>

#include "voxtrail/accessibility/fake/ax_fake.h"
#include "voxtrail/accessibility/node.h"
#include "voxtrail/accessibility/tree_testsupport.h"
#include "voxtrail/system/system_fake.h"

namespace voxtrail {
namespace {

using testsupport::Attributes;
using testsupport::makeElement;
using testsupport::nodeReads;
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

// Gives every element of the tree a stamp, as a backend does that can tell
// when a subtree changes.
void stampAll(const Element& root) {
    std::vector<Element> pending{root};
    std::set<const ElementImpl*> seen;
    while (!pending.empty()) {
        Element e = pending.back();
        pending.pop_back();
        if (!seen.insert(e.get()).second) continue;
        e->stamp = 1;
        auto it = e->attributes.find("AXChildren");
        if (it == e->attributes.end()) continue;
        for (const AxValue& child : std::get<AxList>(it->second.data))
            pending.push_back(std::get<Element>(child.data));
    }
}

// What a backend does on a change: the element and its ancestors get new
// stamps.
void touch(const std::vector<Element>& path) {
    for (const Element& e : path) ++*e->stamp;
}

struct Searched {
    Found found;
    int64_t left = 0;
    int64_t nodes = 0;
    int64_t reads = 0;
};

Searched searchCounted(const Element& root, int64_t budget) {
    int64_t before = int64_t(nodeReads().size());
    ScanStats stats;
    Found result = found(findSpeakers(root, budget, stats));
    return {result, budget, stats.nodes, int64_t(nodeReads().size()) - before};
}

TEST(Speakers, WhatDidNotChangeIsTakenFromTheLastSearch) {
    fake::reset();
    Element alice = makeElement(desc("Alice is speaking"));
    Element bob = makeElement(desc("Bob"));
    Element tile = makeElement(desc("Carol"), {makeElement(desc("Speaking"))});
    Element stage = makeElement({}, {alice, bob, tile});
    Element root = makeElement({}, {stage, makeElement(desc("Mute"))});
    stampAll(root);
    const Found meeting{{"Alice", "Alice"}, {"Carol", "Carol"}};

    // The first search reads everything; the next ones read nothing and
    // spend the same budget.
    Searched first = searchCounted(root, 100);
    EXPECT_EQ(first.found, meeting);
    EXPECT_EQ(first.nodes, 7);
    EXPECT_EQ(first.reads, 7);
    for (int i = 0; i < 2; ++i) {
        Searched again = searchCounted(root, 100);
        EXPECT_EQ(again.found, meeting);
        EXPECT_EQ(again.left, 93);
        EXPECT_EQ(again.nodes, 7);
        EXPECT_EQ(again.reads, 0);
    }

    // A change is read along its path only: the root, the stage and Bob.
    bob->attributes["AXDescription"] = fake::text("Bob is speaking");
    touch({root, stage, bob});
    Searched changed = searchCounted(root, 100);
    EXPECT_EQ(changed.found, (Found{{"Alice", "Alice"}, {"Bob", "Bob"}, {"Carol", "Carol"}}));
    EXPECT_EQ(changed.nodes, 7);
    EXPECT_EQ(changed.reads, 3);

    // A tile's new name reaches the label below it, which took its name
    // from the tile, though the label itself did not change.
    tile->attributes["AXDescription"] = fake::text("Dave");
    touch({root, stage, tile});
    EXPECT_EQ(searchCounted(root, 100).found,
              (Found{{"Alice", "Alice"}, {"Bob", "Bob"}, {"Dave", "Dave"}}));

    // An element that has lost its stamp (which a backend notes as a change)
    // is read every time, and so is the path to it.
    bob->stamp.reset();
    touch({root, stage});
    EXPECT_EQ(searchCounted(root, 100).reads, 3);
    EXPECT_EQ(searchCounted(root, 100).reads, 3);
}

TEST(Speakers, KeptFindingsSpendTheBudgetAsReadingWould) {
    // Every budget, from none to more than the tree, gives the same
    // speakers, budget left and count with findings kept as without; and an
    // unchanged tree is read once, also where the budget cuts it short.
    for (int64_t budget = 0; budget <= 9; ++budget) {
        fake::reset();
        auto build = [] {
            return makeElement(
                {},
                {makeElement(desc("Ann"),
                             {makeElement(desc("Speaking")), makeElement(desc("Bob is speaking"))}),
                 makeElement({}, {makeElement(desc("Cy is speaking")), makeElement(desc("x"))})});
        };
        Element plain = build();
        Searched expected = searchCounted(plain, budget);
        Element stamped = build();
        stampAll(stamped);
        for (int i = 0; i < 3; ++i) {
            Searched got = searchCounted(stamped, budget);
            EXPECT_EQ(got.found, expected.found) << budget;
            EXPECT_EQ(got.left, expected.left) << budget;
            EXPECT_EQ(got.nodes, expected.nodes) << budget;
            if (i > 0) {
                EXPECT_EQ(got.reads, 0) << budget;
            }
        }
    }
}

TEST(Speakers, TheIdsOfKeptSpeakersAreAskedForAtEverySearch) {
    // Ids may change without the backend noticing on its own; the search
    // asks for the ids of the elements its speakers came from.
    fake::reset();
    Element alice = makeElement(desc("Alice is speaking"));
    Element carol = makeElement(desc("Carol"), {makeElement(desc("Speaking"))});
    Element root = makeElement({}, {alice, makeElement(desc("Bob")), carol});
    stampAll(root);
    searchCounted(root, 100);
    fake::requests().order.clear();
    fake::requests().batches.clear();
    EXPECT_EQ(searchCounted(root, 100).reads, 0);
    std::set<const ElementImpl*> asked;
    for (const auto& [element, batch] : fake::requests().order) {
        EXPECT_FALSE(batch);
        asked.insert(element);
    }
    EXPECT_EQ(asked, (std::set<const ElementImpl*>{alice.get(), carol.get()}));
}

TEST(Speakers, KeysAreReadOnlyOfTheElementsThatGiveASpeaker) {
    // Every element is read for its texts and children alone; the keys are
    // asked for apart, of the label that names a speaker beside its marker
    // and of the ancestor that gives a bare marker its name, in both walks.
    for (bool stamped : {false, true}) {
        fake::reset();
        const Attributes ids = {{"AXDOMIdentifier", fake::text("d")},
                                {"AXIdentifier", fake::text("i")}};
        Element alice = makeElement(desc("Alice is speaking", ids));
        Element carol = makeElement(desc("Carol", ids), {makeElement(desc("Speaking", ids))});
        Element root = makeElement(ids, {makeElement(desc("Bob", ids)), alice, carol});
        if (stamped) stampAll(root);
        EXPECT_EQ(search(root), (Found{{"Alice", "d"}, {"Carol", "d"}})) << stamped;
        const std::vector<std::string> texts(SEARCH_ATTRIBUTES.begin(), SEARCH_ATTRIBUTES.end());
        const std::vector<std::string> keys(KEY_ATTRIBUTES.begin(), KEY_ATTRIBUTES.end());
        std::vector<const ElementImpl*> keysOf;
        for (const fake::Requests::Batch& batch : fake::requests().batches) {
            if (batch.names == keys) {
                keysOf.push_back(batch.element);
            } else {
                EXPECT_EQ(batch.names, texts) << stamped;
            }
        }
        EXPECT_EQ(keysOf, (std::vector<const ElementImpl*>{alice.get(), carol.get()})) << stamped;
        EXPECT_EQ(nodeReads().size(), 5u) << stamped;
    }
}

// A speaker whose key could not be read is left out of that search rather
// than named by another key, so that its id never flips between polls; the
// next search, whose keys' read succeeds, names it by its key again, also
// where the findings of unchanged subtrees are kept.
TEST(Speakers, ASpeakerWhoseKeysCannotBeReadIsLeftOutOfThatSearch) {
    const AxValue failed = AxValue{AxErrorValue{AX_CANNOT_COMPLETE}};
    const AxValue lacking = AxValue{AxErrorValue{AX_ATTRIBUTE_UNSUPPORTED}};
    struct Case {
        const char* what;
        Attributes keys;
        // The results of the label's (or tile's) batch requests: the texts,
        // then the keys.
        std::vector<int32_t> results;
        Found first;
    };
    const Found named{{"Alice", "p-17"}};
    const Case cases[] = {
        {"the keys' request fails", {{"AXDOMIdentifier", fake::text("p-17")}},
         {AX_SUCCESS, AX_CANNOT_COMPLETE}, {}},
        {"the DOM id's answer is a failure", {{"AXDOMIdentifier", failed}}, {}, {}},
        {"the DOM id is lacking and the identifier's answer is a failure",
         {{"AXDOMIdentifier", lacking}, {"AXIdentifier", failed}}, {}, {}},
        // What decides was read: a failure of the key after it does not count.
        {"the identifier's answer is a failure after a DOM id",
         {{"AXDOMIdentifier", fake::text("p-17")}, {"AXIdentifier", failed}}, {}, named},
        {"both keys are lacking", {{"AXDOMIdentifier", lacking}}, {}, {{"Alice", "Alice"}}},
    };
    for (bool stamped : {false, true}) {
        for (bool ancestor : {false, true}) {
            for (const Case& c : cases) {
                fake::reset();
                // The name beside the marker, or a bare marker below a tile
                // that gives the name.
                Element source = makeElement(desc(ancestor ? "Alice" : "Alice is speaking", c.keys));
                if (ancestor) fake::setChildren(source, {makeElement(desc("Speaking"))});
                source->batchResults = c.results;
                Element root = makeElement({}, {makeElement(desc("Bob")), source});
                if (stamped) stampAll(root);
                const std::string label = std::string(c.what) + (stamped ? ", stamped" : "") +
                                          (ancestor ? ", from the tile" : "");
                EXPECT_EQ(search(root), c.first) << label;
                if (!c.first.empty()) continue;
                // The next search reads the keys again, and now they can be.
                source->attributes.erase("AXIdentifier");
                source->attributes["AXDOMIdentifier"] = fake::text("p-17");
                EXPECT_EQ(search(root), named) << label;
            }
        }
    }
}

TEST(Speakers, AWindowWithNothingKeptIsPreparedWholeWithinTheBudgetOnce) {
    fake::reset();
    Element tile = makeElement(desc("Carol"), {makeElement(desc("Speaking"))});
    Element stamped = makeElement({}, {makeElement({}, {tile}), makeElement(desc("Mute"))});
    stampAll(stamped);
    Element unstamped = makeElement({}, {makeElement(desc("Alice is speaking"))});
    struct Case {
        Element window;
        int64_t budget;
        // Whether each of three searches in a row prepares the window.
        std::vector<bool> prepares;
    };
    const Case cases[] = {
        // The first search prepares it; the next ones take what they kept.
        {stamped, 100, {true, false, false}},
        // Nothing is kept of a window without stamps, and its values stay
        // remembered: it is not prepared again at once either.
        {unstamped, 100, {true, false, false}},
        // A search with no budget left reads nothing, and prepares nothing.
        {makeElement({}, {makeElement(desc("Alice is speaking"))}), 0, {false, false, false}},
    };
    for (const Case& c : cases) {
        for (bool expected : c.prepares) {
            size_t before = fake::requests().prefetched.size();
            int64_t budget = c.budget;
            ScanStats stats;
            findSpeakers(c.window, budget, stats);
            const auto& noted = fake::requests().prefetched;
            ASSERT_EQ(noted.size(), before + (expected ? 1 : 0)) << c.budget;
            if (!expected) continue;
            EXPECT_EQ(noted.back().elements, std::vector<const ElementImpl*>{c.window.get()});
            // Deep enough for any window, within the search's budget.
            EXPECT_GE(noted.back().levels, 64);
            EXPECT_EQ(noted.back().limit, c.budget);
        }
    }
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
        EXPECT_EQ(int64_t(nodeReads().size()), c.read) << c.budget;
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
    std::vector<const ElementImpl*> reads = nodeReads();
    EXPECT_EQ(std::count(reads.begin(), reads.end(), shared.get()), 2);
}

TEST(Speakers, AnAncestorListedAsAChildIsNotReadAgain) {
    // The panel lists the window and itself among its children; the label
    // after the panel is still reached, and every element is read once.
    for (bool stamped : {false, true}) {
        fake::reset();
        Element panel = makeElement({}, {makeElement(desc("Agenda"))});
        Element window = makeElement({}, {panel, makeElement(desc("Mallory is speaking"))});
        fake::setChildren(panel, {makeElement(desc("Agenda")), window, panel});
        Element root = makeElement({}, {window});
        if (stamped) stampAll(root);
        int64_t budget = 100;
        ScanStats stats;
        EXPECT_EQ(found(findSpeakers(root, budget, stats)), (Found{{"Mallory", "Mallory"}}))
            << stamped;
        EXPECT_EQ(stats.nodes, 5) << stamped;
        // The loop holds the elements; it is cut so that they can go.
        fake::setChildren(panel, {});
    }
}

TEST(Speakers, ASearchStoppedAtItsDeadlineGoesOnWhereItStopped) {
    // Every read takes a second of the fake clock. A step reads until its
    // deadline has passed, but always one element at least; the next step
    // goes on from there, and no element is read twice.
    for (bool stamped : {false, true}) {
        fake::reset();
        fake::resetSystem();
        Element agenda = makeElement(desc("Agenda"));
        Element mallory = makeElement(desc("Mallory is speaking"));
        Element panel = makeElement({}, {mallory});
        Element ann = makeElement(desc("Ann is speaking"));
        Element root = makeElement({}, {agenda, panel, ann});
        if (stamped) stampAll(root);
        for (const Element& e : {root, agenda, panel, mallory, ann}) e->answerSeconds = 1;
        // The window's preparation is stopped by the deadline once.
        fake::setUnfinishedPrefetches(1);

        Search search = startSearch(root);
        int64_t budget = 100;
        ScanStats stats;
        SpeakerSet result;
        EXPECT_FALSE(continueSearch(search, budget, stats, 2.5, result)) << stamped;
        EXPECT_EQ(stats.nodes, 0) << stamped;
        // Prepared again, now to the end; then the root, Agenda and the
        // panel are read, and the clock stands at 3.
        EXPECT_FALSE(continueSearch(search, budget, stats, 2.5, result)) << stamped;
        EXPECT_EQ(stats.nodes, 3) << stamped;
        // Past its deadline from the start, a step still reads one element.
        EXPECT_FALSE(continueSearch(search, budget, stats, 0, result)) << stamped;
        EXPECT_EQ(stats.nodes, 4) << stamped;
        EXPECT_TRUE(result.empty()) << stamped;
        EXPECT_TRUE(continueSearch(search, budget, stats, NO_DEADLINE, result)) << stamped;
        EXPECT_EQ(found(result), (Found{{"Ann", "Ann"}, {"Mallory", "Mallory"}})) << stamped;
        EXPECT_EQ(stats.nodes, 5) << stamped;
        EXPECT_EQ(budget, 95) << stamped;
        EXPECT_EQ(nodeReads().size(), 5u) << stamped;
        ASSERT_EQ(fake::requests().prefetched.size(), 2u) << stamped;
        EXPECT_EQ(fake::requests().prefetched[1].deadline, 2.5) << stamped;
    }
}

// An element lists far more children than the budget can still read: the
// walk holds no more of them than it can reach (the budget left, and one
// more), in both walks. Seen through the handles: a child the walk holds
// has one holder more than the last child, which it never reaches.
TEST(Speakers, OnlyTheChildrenTheBudgetCanReachArePushed) {
    for (bool stamped : {false, true}) {
        fake::reset();
        fake::resetSystem();
        std::vector<Element> children;
        for (int i = 0; i < 50000; ++i) children.push_back(makeElement({}));
        // The element itself among its children costs nothing, and so takes
        // no place in the bound.
        Element root = makeElement({});
        std::vector<Element> listed = children;
        listed.insert(listed.begin() + 1, root);
        fake::setChildren(root, listed);
        listed.clear();
        if (stamped) stampAll(root);
        root->answerSeconds = 1;

        Search search = startSearch(root);
        int64_t budget = 100;
        ScanStats stats;
        SpeakerSet result;
        // Stopped by its deadline once the root is read: 99 left.
        EXPECT_FALSE(continueSearch(search, budget, stats, 0.5, result)) << stamped;
        EXPECT_EQ(stats.nodes, 1) << stamped;
        const long unreached = children.back().use_count();
        size_t held = 0;
        for (const Element& child : children) held += child.use_count() > unreached;
        EXPECT_EQ(held, 100u) << stamped;
        EXPECT_GT(children[99].use_count(), unreached) << stamped;
        EXPECT_TRUE(continueSearch(search, budget, stats, NO_DEADLINE, result)) << stamped;
        EXPECT_EQ(stats.nodes, 100) << stamped;
        EXPECT_EQ(budget, 0) << stamped;
        // The root holds itself through its list.
        root->attributes.erase("AXChildren");
    }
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
    // A search given up halfway down the chain (a relaunch while a poll went
    // on) lets go of its path one link at a time.
    fake::resetSystem();
    for (const Element& e : chain) e->answerSeconds = 1;
    Search half = startSearch(chain.front());
    SpeakerSet none;
    EXPECT_FALSE(continueSearch(half, budget, stats, static_cast<double>(LENGTH / 2), none));
    half.reset();
    fake::reset();
    testsupport::releaseChain(chain);
}

}  // namespace
}  // namespace voxtrail
