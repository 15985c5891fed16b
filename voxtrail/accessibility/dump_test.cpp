#include "voxtrail/accessibility/dump.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <random>

#include "voxtrail/accessibility/fake/ax_fake.h"
#include "voxtrail/accessibility/node.h"
#include "voxtrail/accessibility/tree_testsupport.h"
#include "voxtrail/system/allocations_testsupport.h"
#include "voxtrail/system/capture_testsupport.h"

namespace voxtrail {
namespace {

using testsupport::makeElement;

constexpr int64_t INT64_LOWEST = std::numeric_limits<int64_t>::min();

AxValue role(const char* name) { return fake::text(name); }

Element application(std::vector<Element> windowList) {
    return makeElement({{"AXWindows", fake::list(std::move(windowList))}});
}

// The example application: one window with a static text, a group of three
// and a third element that the budget never reaches.
void installExample() {
    fake::reset();
    Element group = makeElement(
        {{"AXRole", role("AXGroup")}, {"AXDOMClassList", AxValue{AxList{fake::text("tile")}}}},
        {makeElement({}), makeElement({}), makeElement({})});
    Element window = makeElement({{"AXRole", role("AXWindow")},
                                  {"AXTitle", fake::text("")},
                                  {"AXPosition", AxValue{AxPoint{0, 25}}},
                                  {"AXSize", AxValue{AxSize{800, 600}}}},
                                 {makeElement({{"AXRole", role("AXStaticText")},
                                               {"AXValue", fake::text("Ann is speaking")}}),
                                  group, makeElement({{"AXRole", role("AXButton")}})});
    fake::setRunning("sample", {1});
    fake::setApplication(1, application({window}));
}

TEST(Dump, CommandWritesTheExampleLineAndExits) {
    installExample();
    EXPECT_EXIT(
        {
            testsupport::joinOutputAtExit();
            dumpCommand({"voxtrail", "dump", "sample", "1", "3"});
        },
        ::testing::ExitedWithCode(0),
        testsupport::exactly(
            R"({"bundleId":"sample","truncated":true,"windows":[{"children":[{"role":"AXStaticText","value":"Ann is speaking"},{"domClasses":["tile"],"role":"AXGroup","truncatedChildren":3}],"frame":[0,25,800,600],"role":"AXWindow","truncated":true}]})"
            "\n|"));
}

TEST(Dump, CommandWithoutTargetOrWindows) {
    fake::reset();
    // The missing target is reported before the malformed arguments are
    // looked at.
    EXPECT_EXIT(
        {
            testsupport::joinOutputAtExit();
            dumpCommand({"voxtrail", "dump", "gone", "x", "y"});
        },
        ::testing::ExitedWithCode(3), testsupport::exactly("{\"error\":\"app-not-running\"}\n|"));

    fake::setRunning("bare", {2});
    EXPECT_EXIT(
        {
            testsupport::joinOutputAtExit();
            dumpCommand({"voxtrail", "dump", "bare"});
        },
        ::testing::ExitedWithCode(0),
        testsupport::exactly("{\"bundleId\":\"bare\",\"truncated\":false,\"windows\":[]}\n|"));
}

TEST(Dump, LimitsComeFromStrictDecimalsOrDefaults) {
    struct Case {
        std::vector<std::string> extra;
        int64_t maxDepth;
        int64_t maxNodes;
    };
    const Case cases[] = {
        {{}, 60, 50000},
        {{"7"}, 7, 50000},
        {{"+5", "+12"}, 5, 12},
        {{"-0", "-3"}, 0, -3},
        {{"abc", "12x"}, 60, 50000},
        {{"-", "+"}, 60, 50000},
        {{"", " 5"}, 60, 50000},
        {{"5 ", "+-5"}, 60, 50000},
        {{"9223372036854775807", "-9223372036854775808"}, INT64_MAX, INT64_LOWEST},
        {{"9223372036854775808", "-9223372036854775809"}, 60, 50000},
        {{"1", "2", "3", "junk"}, 1, 2},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments = {"voxtrail", "dump", "b"};
        arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());
        DumpLimits limits = dumpLimits(arguments);
        EXPECT_EQ(limits.maxDepth, c.maxDepth) << ::testing::PrintToString(c.extra);
        EXPECT_EQ(limits.maxNodes, c.maxNodes) << ::testing::PrintToString(c.extra);
    }
}

TEST(Dump, MembersFollowPresenceAndEmptiness) {
    fake::reset();
    const char* keys[] = {"AXRole",         "AXSubrole", "AXTitle",           "AXDescription",
                          "AXValue",        "AXHelp",    "AXRoleDescription", "AXIdentifier",
                          "AXDOMIdentifier"};
    testsupport::Attributes empty;
    testsupport::Attributes full;
    for (const char* key : keys) {
        empty[key] = fake::text("");
        full[key] = fake::text(std::string(key) + "!");
    }
    empty["AXDOMClassList"] = AxValue{AxList{}};
    full["AXDOMClassList"] = AxValue{AxList{fake::text("x")}};
    full["AXPosition"] = AxValue{AxPoint{-1.5, 2}};
    full["AXSize"] = AxValue{AxSize{3, 4}};
    int64_t budget = 10;
    EXPECT_EQ(dumpTree(makeElement(empty), 0, 60, budget),
              JsonValue::parse(R"({"role":"","subrole":"","roleDesc":""})"));
    EXPECT_EQ(dumpTree(makeElement(full), 0, 60, budget), JsonValue::parse(R"({
        "role":"AXRole!","subrole":"AXSubrole!","title":"AXTitle!","desc":"AXDescription!",
        "value":"AXValue!","help":"AXHelp!","roleDesc":"AXRoleDescription!","id":"AXIdentifier!",
        "domId":"AXDOMIdentifier!","domClasses":["x"],"frame":[-1.5,2,3,4]})"));
    Element vanished = makeElement(full, {makeElement({})});
    vanished->vanished = true;
    EXPECT_EQ(dumpTree(vanished, 0, 60, budget), JsonValue::object());
    EXPECT_EQ(budget, 7);
}

// Two windows: W1 with children a, b (itself with c and d) and f; W2 with e.
Element twoWindows() {
    auto leaf = [](const char* name) { return makeElement({{"AXRole", role(name)}}); };
    Element b = makeElement({{"AXRole", role("b")}}, {leaf("c"), leaf("d")});
    Element w1 = makeElement({{"AXRole", role("W1")}}, {leaf("a"), b, leaf("f")});
    Element w2 = makeElement({{"AXRole", role("W2")}}, {leaf("e")});
    return application({w1, w2});
}

// The element below `root` (its windows and children) with this role.
Element withRole(const Element& root, std::string_view name) {
    std::vector<Element> pending = {root};
    while (!pending.empty()) {
        Element e = pending.back();
        pending.pop_back();
        if (auto it = e->attributes.find("AXRole");
            it != e->attributes.end() && std::get<std::string>(it->second.data) == name)
            return e;
        for (const char* list : {"AXWindows", "AXChildren"})
            if (auto it = e->attributes.find(list); it != e->attributes.end())
                for (const AxValue& v : std::get<AxList>(it->second.data))
                    pending.push_back(std::get<Element>(v.data));
    }
    return nullptr;
}

TEST(Dump, DepthLimitAndSharedBudget) {
    const std::string whole =
        R"([{"role":"W1","children":[{"role":"a"},{"role":"b","children":[{"role":"c"},{"role":"d"}]},{"role":"f"}]},{"role":"W2","children":[{"role":"e"}]}])";
    const std::string bothCut =
        R"([{"role":"W1","truncated":true},{"role":"W2","truncated":true}])";
    struct Case {
        int64_t maxDepth;
        int64_t maxNodes;
        bool truncated;
        std::string windows;
    };
    const Case cases[] = {
        {60, 9, false, whole},
        // Exactly enough: nothing is marked, yet no budget is left.
        {60, 8, true, whole},
        // The budget ends after f, W1's last child: only W2 is marked.
        {60, 6, true,
         R"([{"role":"W1","children":[{"role":"a"},{"role":"b","children":[{"role":"c"},{"role":"d"}]},{"role":"f"}]},{"role":"W2","truncated":true}])"},
        // It ends after d, b's last child: b is not marked, W1 is (f is left).
        {60, 5, true,
         R"([{"role":"W1","children":[{"role":"a"},{"role":"b","children":[{"role":"c"},{"role":"d"}]}],"truncated":true},{"role":"W2","truncated":true}])"},
        // It ends after c: both b and W1 still had children to visit.
        {60, 4, true,
         R"([{"role":"W1","children":[{"role":"a"},{"role":"b","children":[{"role":"c"}],"truncated":true}],"truncated":true},{"role":"W2","truncated":true}])"},
        {60, 1, true, bothCut},
        {60, 0, true, bothCut},
        {60, -5, true, bothCut},
        {60, INT64_LOWEST, true, bothCut},
        {1, 100, false,
         R"([{"role":"W1","children":[{"role":"a"},{"role":"b","truncatedChildren":2},{"role":"f"}]},{"role":"W2","children":[{"role":"e"}]}])"},
        {0, 100, false,
         R"([{"role":"W1","truncatedChildren":3},{"role":"W2","truncatedChildren":1}])"},
        {-7, 2, true,
         R"([{"role":"W1","truncatedChildren":3},{"role":"W2","truncatedChildren":1}])"},
        {0, 0, true,
         R"([{"role":"W1","truncatedChildren":3},{"role":"W2","truncatedChildren":1}])"},
    };
    fake::reset();
    Element app = twoWindows();
    for (const Case& c : cases) {
        JsonValue expected = {{"bundleId", "t"},
                              {"truncated", c.truncated},
                              {"windows", JsonValue::parse(c.windows)}};
        EXPECT_EQ(dumpApplication(app, "t", {c.maxDepth, c.maxNodes}), expected)
            << "maxDepth " << c.maxDepth << " maxNodes " << c.maxNodes;
    }

    // No windows at all still gives a truncated result when no budget is left.
    EXPECT_EQ(dumpApplication(application({}), "t", {60, 0}),
              JsonValue::parse(R"({"bundleId":"t","truncated":true,"windows":[]})"));
}

// Once a read says that the application stopped answering, the dump asks it
// nothing more: not the frame of that element, not the elements after it,
// not the windows after its window. What it read is written, the element
// that stopped it with nothing in it, and every node that had children left
// says so.
TEST(Dump, StopsAskingOnceTheApplicationStoppedAnswering) {
    struct Case {
        const char* stopsAt;
        std::string windows;
    };
    const Case cases[] = {
        {"c",
         R"([{"role":"W1","children":[{"role":"a"},{"role":"b","children":[{}],"truncated":true}],"truncated":true},{}])"},
        {"f",
         R"([{"role":"W1","children":[{"role":"a"},{"role":"b","children":[{"role":"c"},{"role":"d"}]},{}]},{}])"},
        {"W2",
         R"([{"role":"W1","children":[{"role":"a"},{"role":"b","children":[{"role":"c"},{"role":"d"}]},{"role":"f"}]},{}])"},
        {"W1", R"([{},{}])"},
    };
    for (const Case& c : cases) {
        fake::reset();
        Element app = twoWindows();
        Element stopped = withRole(app, c.stopsAt);
        ASSERT_NE(stopped, nullptr) << c.stopsAt;
        stopped->vanished = true;
        stopped->failure = AX_CANNOT_COMPLETE;
        JsonValue expected = {
            {"bundleId", "t"}, {"truncated", true}, {"windows", JsonValue::parse(c.windows)}};
        EXPECT_EQ(dumpApplication(app, "t", {60, 100}), expected) << c.stopsAt;
        const auto& order = fake::requests().order;
        ASSERT_FALSE(order.empty());
        EXPECT_EQ(order.back(), std::make_pair(static_cast<const ElementImpl*>(stopped.get()), true))
            << c.stopsAt;
    }
}

// Before reading a family of children the dump names them to the backend in
// one prefetch, but never more of them than its budget still lets it read;
// the windows, which are written whatever the budget, are named together.
// A window's children are prepared with the levels below them that the depth
// limit lets the walk read, within the budget (noted as names/levels/limit).
TEST(Dump, PrefetchesEachFamilyWithinTheBudget) {
    struct Case {
        int64_t maxDepth;
        int64_t maxNodes;
        std::vector<std::string> batches;
    };
    const Case cases[] = {
        {60, 9, {"W1 W2/0/2", "a b f/59/8", "c d/0/6", "e/59/2"}},
        // After W1 the budget lets two of its three children be read; after
        // b there is none left for its children, nor for W2's.
        {60, 3, {"W1 W2/0/2", "a b/59/2"}},
        {60, 1, {"W1 W2/0/2"}},
        {60, 0, {"W1 W2/0/2"}},
        {60, INT64_LOWEST, {"W1 W2/0/2"}},
        // Children at the depth limit are only counted, never read.
        {1, 100, {"W1 W2/0/2", "a b f/0/99", "e/0/95"}},
        {2, 100, {"W1 W2/0/2", "a b f/1/99", "c d/0/97", "e/1/93"}},
        {0, 100, {"W1 W2/0/2"}},
    };
    for (const Case& c : cases) {
        fake::reset();
        // The fake notes bare pointers, so the tree must outlive the reading.
        const Element app = twoWindows();
        dumpApplication(app, "t", {c.maxDepth, c.maxNodes});
        std::vector<std::string> batches;
        for (const fake::Requests::Prefetch& batch : fake::requests().prefetched) {
            std::string names;
            for (const ElementImpl* e : batch.elements)
                names += (names.empty() ? "" : " ") +
                         std::get<std::string>(e->attributes.at("AXRole").data);
            batches.push_back(names + "/" + std::to_string(batch.levels) + "/" +
                              std::to_string(batch.limit));
        }
        EXPECT_EQ(batches, c.batches) << "maxDepth " << c.maxDepth << " maxNodes " << c.maxNodes;
    }
}

TEST(Dump, BudgetCountsEveryElementAndStopsAtTheSmallestValue) {
    fake::reset();
    Element window = makeElement({}, {makeElement({})});
    struct Case {
        int64_t maxDepth;
        int64_t before;
        int64_t after;
    };
    const Case cases[] = {
        {60, 5, 3},
        {0, 5, 4},
        {60, 1, 0},
        {60, 0, -1},
        {60, INT64_LOWEST + 1, INT64_LOWEST},
        {60, INT64_LOWEST, INT64_LOWEST},
    };
    for (const Case& c : cases) {
        int64_t budget = c.before;
        dumpTree(window, 0, c.maxDepth, budget);
        EXPECT_EQ(budget, c.after) << c.before;
    }
}

TEST(Dump, ReadsEachElementInFullBeforeItsChildren) {
    fake::reset();
    const testsupport::Attributes placed = {{"AXPosition", AxValue{AxPoint{}}},
                                            {"AXSize", AxValue{AxSize{}}}};
    Element c = makeElement(placed);
    Element a = makeElement(placed, {c});
    Element d = makeElement(placed);
    Element w = makeElement(placed, {a, d});
    int64_t budget = 10;
    dumpTree(w, 0, 60, budget);
    std::vector<std::pair<const ElementImpl*, bool>> expected;
    std::vector<std::string> names;
    for (const Element& e : {w, a, c, d}) {
        expected.emplace_back(e.get(), true);
        expected.emplace_back(e.get(), false);
        expected.emplace_back(e.get(), false);
        names.insert(names.end(), {"AXPosition", "AXSize"});
    }
    EXPECT_EQ(fake::requests().order, expected);
    EXPECT_EQ(fake::requests().singleNames, names);
}

TEST(Dump, SurvivesADeepChain) {
    fake::reset();
    const int64_t LENGTH = testsupport::deepChainLength();
    std::vector<Element> chain = testsupport::makeChain(static_cast<size_t>(LENGTH));
    {
        int64_t budget = 2 * LENGTH;
        JsonValue root = dumpTree(chain.front(), 0, 1'000'000'000'000, budget);
        EXPECT_EQ(budget, LENGTH);
        int64_t depth = 0;
        for (const JsonValue* node = &root; node->contains("children"); ++depth) {
            const JsonValue& children = (*node)["children"];
            ASSERT_EQ(children.size(), 1u);
            node = &children[0];
        }
        EXPECT_EQ(depth, LENGTH - 1);
        // The writer nests as deep as the tree, too.
        const std::optional<std::string> text = jsonText(root);
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(std::count(text->begin(), text->end(), '['), LENGTH - 1);
    }
    fake::reset();
    testsupport::releaseChain(chain);
}

// A large tree made from a fixed seed, with every kind of member the dump
// writes: texts that need escapes or are not ASCII, present but empty ones,
// numbers as values, class lists, frames of every kind of double, children
// lists with entries that are not elements, elements listed twice, elements
// that cannot be read, and the element that a case makes find the
// application stopped.
struct GeneratedTree {
    Element app;
    Element stopper;
};

GeneratedTree generatedTree(uint32_t seed, int windowCount, int64_t elements) {
    std::mt19937 random(seed);
    auto pick = [&](size_t n) { return static_cast<uint32_t>(random() % n); };
    const std::vector<std::string> TEXTS = {"",
                                            "plain",
                                            "Ann is speaking",
                                            "say \"hi\" \\o/ http://x/",
                                            "two\nlines\tand\r\b\f",
                                            std::string("nul\0and\x01\x1f\x7f", 10),
                                            "Zoë 😀 \u2028 日本",
                                            std::string(300, 'w'),
                                            "{\"json\":[1,2]}"};
    const std::vector<double> NUMBERS = {0,          25,   -1.5, 0.1, 1.0 / 3, 1e21,
                                         123456.789, 1e-7, -0.0, 800, 2.5e300, 4503599627370497.0};
    std::vector<Element> made;
    auto makeOne = [&]() {
        testsupport::Attributes attributes;
        for (const TextAttribute& attribute : TEXT_ATTRIBUTES)
            if (pick(3) == 0)
                attributes[std::string(attribute.name)] = fake::text(TEXTS[pick(TEXTS.size())]);
        if (pick(4) == 0) attributes["AXRole"] = fake::text("AXGroup");
        switch (pick(8)) {
            case 0:
                attributes["AXValue"] = AxValue{static_cast<int64_t>(pick(100000)) - 50000};
                break;
            case 1:
                attributes["AXValue"] = AxValue{NUMBERS[pick(NUMBERS.size())]};
                break;
            case 2:
                attributes["AXValue"] = AxValue{pick(2) == 0};
                break;
            case 3:
                attributes["AXValue"] = AxValue{AxNumberText{"1.50"}};
                break;
            default:
                break;
        }
        if (pick(5) == 0) {
            AxList classes;
            for (uint32_t i = pick(4); i > 0; --i)
                classes.push_back(fake::text(TEXTS[pick(TEXTS.size())]));
            if (pick(6) == 0) classes.push_back(AxValue{int64_t{7}});
            attributes["AXDOMClassList"] = AxValue{std::move(classes)};
        }
        if (pick(3) != 0)
            attributes["AXPosition"] =
                AxValue{AxPoint{NUMBERS[pick(NUMBERS.size())], NUMBERS[pick(NUMBERS.size())]}};
        if (pick(3) != 0)
            attributes["AXSize"] =
                pick(8) == 0
                    ? fake::text("not a size")
                    : AxValue{AxSize{NUMBERS[pick(NUMBERS.size())], NUMBERS[pick(NUMBERS.size())]}};
        Element e = makeElement(std::move(attributes));
        if (pick(40) == 0) e->vanished = true;
        made.push_back(e);
        return e;
    };
    // Breadth first, so that the tree is wide near the windows and runs
    // deep along a few lines.
    std::vector<Element> windows;
    std::vector<std::pair<Element, int>> open;
    std::map<const ElementImpl*, Element> parents;
    for (int w = 0; w < windowCount; ++w) {
        windows.push_back(makeOne());
        open.emplace_back(windows.back(), 0);
    }
    for (size_t next = 0; next < open.size() && int64_t(made.size()) < elements; ++next) {
        auto [parent, depth] = open[next];
        std::vector<AxValue> children;
        const uint32_t count = depth < 3 ? 1 + pick(7) : pick(3);
        for (uint32_t i = 0; i < count && int64_t(made.size()) < elements; ++i) {
            Element child = makeOne();
            children.push_back(AxValue{child});
            open.emplace_back(child, depth + 1);
            parents[child.get()] = parent;
            if (pick(30) == 0) children.push_back(fake::text("not an element"));
            // An element not read yet listed twice: never an ancestor of
            // itself, as everything below it is made after it.
            if (pick(50) == 0 && next + 1 < open.size())
                children.push_back(AxValue{open[next + 1 + pick(open.size() - next - 1)].first});
        }
        parent->attributes["AXChildren"] = AxValue{std::move(children)};
    }
    // The stopping element lies two thirds of the way down the list, where
    // nothing above it fails.
    Element stopper;
    for (size_t i = open.size() * 2 / 3; i < open.size() && !stopper; ++i) {
        bool readable = !open[i].first->vanished;
        for (const Element* at = &open[i].first; readable && parents.count(at->get()) != 0;) {
            at = &parents[at->get()];
            readable = !(*at)->vanished;
        }
        if (readable) stopper = open[i].first;
    }
    return {application(windows), stopper};
}

uint64_t fnv1a(std::string_view bytes) {
    uint64_t hash = 14695981039346656037ull;
    for (const char c : bytes) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return hash;
}

std::string dumpLine(const Element& app, std::string_view bundleId, const DumpLimits& limits) {
    return testsupport::capturedStdout([&] { emitDump(app, bundleId, limits); });
}

// Lines of large trees pinned by their length and hash, as the dump wrote
// them when it built its whole line in memory: every cut and every member
// in the same place, byte for byte.
TEST(Dump, LargeTreesGiveTheLinesTheyAlwaysGave) {
    struct Case {
        const char* name;
        uint32_t seed;
        int windows;
        int64_t elements;
        DumpLimits limits;
        bool stops;
        size_t length;
        uint64_t hash;
    };
    const Case cases[] = {
        {"whole", 1, 3, 6000, {60, 50000}, false, 1390990, 0xee793b80f8f940b3ull},
        {"depth limit", 2, 2, 6000, {3, 50000}, false, 28116, 0xaeec5f098bfe97bcull},
        {"budget runs out", 3, 3, 6000, {60, 2500}, false, 520340, 0x0e1a4567231bdbaaull},
        {"windows only", 4, 3, 3000, {0, 10}, false, 925, 0x253a97e38326918full},
        {"no budget", 5, 2, 3000, {60, -1}, false, 621, 0x044cd05674aa4c28ull},
        {"stops answering", 6, 3, 6000, {60, 50000}, true, 46133, 0x1ad18745b32b1b37ull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        GeneratedTree tree = generatedTree(c.seed, c.windows, c.elements);
        if (c.stops) {
            tree.stopper->vanished = true;
            tree.stopper->failure = AX_CANNOT_COMPLETE;
        }
        const std::string line = dumpLine(tree.app, "large/\"tree\"", c.limits);
        EXPECT_EQ(line.size(), c.length);
        EXPECT_EQ(fnv1a(line), c.hash);
    }
}

// A value that JSON cannot carry, anywhere in the tree, writes nothing at
// all, as emit writes nothing of such a value: also when it is read last,
// after more of the line than memory keeps was put aside.
TEST(Dump, AValueJsonCannotCarryWritesNothing) {
    const double NOT_FINITE = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        testsupport::Attributes attributes;
        std::string bundleId;
    };
    const Case cases[] = {
        {"a frame that is not finite",
         {{"AXPosition", AxValue{AxPoint{0, NOT_FINITE}}}, {"AXSize", AxValue{AxSize{1, 1}}}},
         "large"},
        {"a text that is not UTF-8", {{"AXTitle", fake::text("caf\xC3")}}, "large"},
        {"a class that is not UTF-8",
         {{"AXDOMClassList", AxValue{AxList{fake::text("\xFF")}}}},
         "large"},
        {"a bundle id that is not UTF-8", {}, "large\xFE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        GeneratedTree tree = generatedTree(1, 3, 6000);
        const Element last = std::get<Element>(
            std::get<AxList>(tree.app->attributes.at("AXWindows").data).back().data);
        std::get<AxList>(last->attributes.at("AXChildren").data)
            .push_back(AxValue{makeElement(c.attributes)});
        EXPECT_EQ(dumpLine(tree.app, c.bundleId, {60, 50000}), "");
        EXPECT_TRUE(dumpApplication(tree.app, c.bundleId, {60, 50000}).is_null());
    }
}

// What the dump holds at once is the members of the elements on its path
// and the element it reads, not the line: here a window, 8 groups and 64
// labels, each with a title of half a megabyte, 36 MB of texts.
TEST(Dump, HoldsItsPathNotItsLine) {
    fake::reset();
    const std::string TEXT(size_t{512} << 10, 't');
    auto titled = [&](std::vector<Element> children) {
        return makeElement({{"AXRole", role("AXGroup")}, {"AXTitle", fake::text(TEXT)}},
                           std::move(children));
    };
    std::vector<Element> groups;
    for (int g = 0; g < 8; ++g) {
        std::vector<Element> labels;
        for (int l = 0; l < 8; ++l) labels.push_back(titled({}));
        groups.push_back(titled(std::move(labels)));
    }
    const Element app = application({titled(std::move(groups))});
    const int64_t TEXTS = 73 * int64_t(TEXT.size());

    // The line goes nowhere: only the memory is of interest.
    std::fflush(stdout);
    const int kept = dup(STDOUT_FILENO);
    const int nowhere = open("/dev/null", O_WRONLY);
    ASSERT_GE(kept, 0);
    ASSERT_GE(nowhere, 0);
    dup2(nowhere, STDOUT_FILENO);
    close(nowhere);
    const int64_t peak =
        testsupport::peakAllocatedBytes([&] { emitDump(app, "big", DumpLimits{}); });
    std::fflush(stdout);
    dup2(kept, STDOUT_FILENO);
    close(kept);

    // Three texts on the path, the one read and what is made of it, and the
    // part of the line that waits in memory: a few megabytes, whatever the
    // sum of the texts.
    EXPECT_LT(peak, 8 << 20) << "of " << TEXTS << " bytes of texts";
}

}  // namespace
}  // namespace voxtrail
