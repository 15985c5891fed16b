#include "voxtrail/accessibility/node.h"

#include <gtest/gtest.h>

#include <limits>

#include "voxtrail/accessibility/fake/ax_fake.h"
#include "voxtrail/accessibility/tree_testsupport.h"

namespace voxtrail {
namespace {

using std::nullopt;
using testsupport::makeElement;

TEST(Node, StringValueConvertsTextsNumbersAndBooleansOnly) {
    struct Case {
        std::optional<AxValue> value;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {nullopt, nullopt},
        {AxValue{std::string("Ann")}, "Ann"},
        {AxValue{std::string("")}, ""},
        {AxValue{int64_t{1}}, "1"},
        {AxValue{int64_t{-42}}, "-42"},
        {AxValue{std::numeric_limits<int64_t>::min()}, "-9223372036854775808"},
        {AxValue{1.0}, "1"},
        {AxValue{-0.5}, "-0.5"},
        {AxValue{0.1}, "0.1"},
        {AxValue{1e21}, "1000000000000000000000"},
        {AxValue{2.5e-8}, "0.000000025"},
        {AxValue{AxNumberText{"18446744073709551615"}}, "18446744073709551615"},
        {AxValue{AxNumberText{"1e-05"}}, "1e-05"},
        {AxValue{true}, "true"},
        {AxValue{false}, "false"},
        {AxValue{AxPoint{1, 2}}, nullopt},
        {AxValue{AxSize{1, 2}}, nullopt},
        {AxValue{AxRange{1, 2}}, nullopt},
        {AxValue{AxErrorValue{-25205}}, nullopt},
        {AxValue{AxOther{}}, nullopt},
        {AxValue{AxList{AxValue{std::string("a")}}}, nullopt},
        {AxValue{makeElement({})}, nullopt},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(stringValue(cases[i].value), cases[i].expected) << "case " << i;
    }
}

TEST(Node, TextsListsDescriptionFirstAndLeavesOutAbsentAndEmpty) {
    Node node;
    EXPECT_TRUE(texts(node).empty());
    node.help = "";
    EXPECT_TRUE(texts(node).empty());
    node.title = "Same";
    node.desc = "Same";
    node.value = "v";
    node.help = "h";
    EXPECT_EQ(texts(node), (std::vector<std::string_view>{"Same", "Same", "v", "h"}));
    node.title = "";
    node.value.reset();
    EXPECT_EQ(texts(node), (std::vector<std::string_view>{"Same", "h"}));
}

// An element with every attribute of a node, whose children are `child`
// twice around an entry that is not an element.
Element elementWithEveryAttribute(const Element& child) {
    return makeElement({
        {"AXRole", fake::text("AXGroup")},
        {"AXSubrole", fake::text("")},
        {"AXTitle", fake::text("")},
        {"AXDescription", fake::text("d")},
        {"AXValue", AxValue{int64_t{1}}},
        {"AXHelp", AxValue{AxPoint{}}},
        {"AXRoleDescription", fake::text("group")},
        {"AXIdentifier", fake::text("tile-3")},
        {"AXDOMIdentifier", fake::text("p-17")},
        {"AXDOMClassList", AxValue{AxList{fake::text("a"), fake::text("b")}}},
        {"AXChildren",
         AxValue{AxList{AxValue{child}, fake::text("not an element"), AxValue{child}}}},
    });
}

TEST(Node, ReadNodeFillsEveryFieldFromOneBatchRequest) {
    fake::reset();
    Element child = makeElement({});
    Element element = elementWithEveryAttribute(child);
    Node node = readNode(element);
    EXPECT_EQ(node.role, "AXGroup");
    EXPECT_EQ(node.subrole, "");
    EXPECT_EQ(node.title, "");
    EXPECT_EQ(node.desc, "d");
    EXPECT_EQ(node.value, "1");
    EXPECT_EQ(node.help, nullopt);
    EXPECT_EQ(node.roleDesc, "group");
    EXPECT_EQ(node.identifier, "tile-3");
    EXPECT_EQ(node.domId, "p-17");
    EXPECT_EQ(node.domClasses, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(node.children, (std::vector<Element>{child, child}));
    EXPECT_EQ(fake::requests().batch, 1);
    EXPECT_EQ(fake::requests().single, 0);
}

TEST(Node, ReadNodeOfSomeNamesFillsTheirFieldsAlone) {
    // Each answer goes to its own name's field, in whatever order the names
    // come; the fields of names not asked for stay absent, however much the
    // element has.
    fake::reset();
    Element child = makeElement({});
    Element element = elementWithEveryAttribute(child);
    Node searched = readNode(element, SEARCH_ATTRIBUTES);
    EXPECT_EQ(searched.title, "");
    EXPECT_EQ(searched.desc, "d");
    EXPECT_EQ(searched.value, "1");
    EXPECT_EQ(searched.children, (std::vector<Element>{child, child}));
    EXPECT_EQ(searched.role, nullopt);
    EXPECT_EQ(searched.identifier, nullopt);
    EXPECT_EQ(searched.domId, nullopt);
    EXPECT_TRUE(searched.domClasses.empty());

    const std::string_view keysFirst[] = {"AXDOMIdentifier", "AXIdentifier"};
    Node keys = readNode(element, keysFirst);
    EXPECT_EQ(keys.domId, "p-17");
    EXPECT_EQ(keys.identifier, "tile-3");
    EXPECT_EQ(keys.title, nullopt);
    EXPECT_TRUE(keys.children.empty());
    EXPECT_EQ(fake::requests().batch, 2);
    EXPECT_EQ(fake::requests().single, 0);
}

TEST(Node, ReadNodeFoldsFailuresIntoAbsentFields) {
    fake::reset();
    const AxValue error{AxErrorValue{-25205}};
    Element child = makeElement({});

    // An error value in one position leaves only that field absent.
    Node titleFailed = readNode(makeElement({{"AXRole", fake::text("r")},
                                             {"AXTitle", error},
                                             {"AXValue", fake::text("v")},
                                             {"AXChildren", fake::list({child})}}));
    EXPECT_EQ(titleFailed.role, "r");
    EXPECT_EQ(titleFailed.title, nullopt);
    EXPECT_EQ(titleFailed.value, "v");
    EXPECT_EQ(titleFailed.children.size(), 1u);

    // A short answer fills what it has; a long one is cut at the last name.
    Element shortAnswer = makeElement({});
    shortAnswer->batchAnswer = AxList{fake::text("r"), error, fake::text("t")};
    Node fromShort = readNode(shortAnswer);
    EXPECT_EQ(fromShort.role, "r");
    EXPECT_EQ(fromShort.subrole, nullopt);
    EXPECT_EQ(fromShort.title, "t");
    EXPECT_EQ(fromShort.desc, nullopt);
    EXPECT_TRUE(fromShort.children.empty());

    Element longAnswer = makeElement({});
    longAnswer->batchAnswer = AxList(12, fake::text("x"));
    (*longAnswer->batchAnswer)[10] = fake::list({child});
    Node fromLong = readNode(longAnswer);
    EXPECT_EQ(fromLong.role, "x");
    EXPECT_EQ(fromLong.domId, "x");
    EXPECT_TRUE(fromLong.domClasses.empty());  // "x" is not a list
    EXPECT_EQ(fromLong.children, std::vector<Element>{child});

    // A class list with one entry that is not a text counts as no list.
    Node mixedClasses = readNode(
        makeElement({{"AXDOMClassList", AxValue{AxList{fake::text("a"), AxValue{int64_t{1}}}}}}));
    EXPECT_TRUE(mixedClasses.domClasses.empty());
    // A number the platform described is still a number, not a text.
    Node describedNumber = readNode(makeElement(
        {{"AXDOMClassList", AxValue{AxList{fake::text("a"), AxValue{AxNumberText{"1"}}}}}}));
    EXPECT_TRUE(describedNumber.domClasses.empty());

    // A children value that is not a list gives no children.
    Node oddChildren = readNode(makeElement({{"AXChildren", AxValue{child}}}));
    EXPECT_TRUE(oddChildren.children.empty());

    // A vanished element reads as an element with nothing at all.
    Element vanished =
        makeElement({{"AXRole", fake::text("r")}, {"AXChildren", fake::list({child})}});
    vanished->vanished = true;
    Node gone = readNode(vanished);
    EXPECT_EQ(gone.role, nullopt);
    EXPECT_TRUE(gone.children.empty());
    EXPECT_TRUE(texts(gone).empty());
}

TEST(Node, FrameReadsPositionThenSize) {
    using Frame = std::optional<std::array<double, 4>>;
    struct Case {
        const char* what;
        testsupport::Attributes attributes;
        Frame expected;
        std::vector<std::string> requested;
    };
    const AxValue position{AxPoint{0, 25}};
    const AxValue size{AxSize{800, 600}};
    const Case cases[] = {
        {"both",
         {{"AXPosition", position}, {"AXSize", size}},
         Frame{{0, 25, 800, 600}},
         {"AXPosition", "AXSize"}},
        {"no position", {{"AXSize", size}}, nullopt, {"AXPosition"}},
        {"no size", {{"AXPosition", position}}, nullopt, {"AXPosition", "AXSize"}},
        {"kinds swapped",
         {{"AXPosition", size}, {"AXSize", position}},
         Frame{{0, 0, 0, 0}},
         {"AXPosition", "AXSize"}},
        {"size is text",
         {{"AXPosition", position}, {"AXSize", fake::text("big")}},
         Frame{{0, 25, 0, 0}},
         {"AXPosition", "AXSize"}},
    };
    for (const Case& c : cases) {
        fake::reset();
        EXPECT_EQ(frame(makeElement(c.attributes)), c.expected) << c.what;
        EXPECT_EQ(fake::requests().singleNames, c.requested) << c.what;
    }
    Element vanished = makeElement({{"AXPosition", position}, {"AXSize", size}});
    vanished->vanished = true;
    EXPECT_EQ(frame(vanished), nullopt);
}

}  // namespace
}  // namespace voxtrail
