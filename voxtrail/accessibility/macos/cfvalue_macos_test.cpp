// The conversion of ax_macos.mm from Core Foundation objects into AxValue,
// run over an in-memory stand-in for the objects the Accessibility interface
// hands out, so that it is tested on every machine.
#include "voxtrail/accessibility/macos/cfvalue_macos.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "voxtrail/accessibility/fake/ax_fake.h"
#include "voxtrail/accessibility/node.h"
#include "voxtrail/system/decimal.h"

namespace voxtrail::cf {
namespace {

// One Core Foundation object as the primitives see it.
struct StandIn {
    // Selects which of the other fields count: axValueFromCf reads it first and then calls just
    // the primitives for that kind, so the rest can stay at their defaults.
    Kind kind = Kind::other;
    std::u16string text;
    std::string description;  // of a number
    bool boolean = false;
    // Borrowed addresses, so each item must outlive every conversion of the array.
    std::vector<const StandIn*> items;
    // Matters only for Kind::axValue. The default 0 matches none of the four AX_VALUE_ codes, so
    // such an object converts to AxOther.
    uint32_t axType = 0;
    AxPoint point;
    AxSize size;
    AxRange range;
    int32_t error = 0;
    // Identifies an element in the expected texts; retainElement carries it into the handle's pid.
    int32_t tag = 0;
    // Retains currently held by handles: retainElement adds one and the handle's deleter takes it
    // back.
    int retains = 0;
};

// The cast is unchecked, so the Ref must point to a StandIn and must not be null. axValueFromCf
// returns for null before it calls any primitive.
const StandIn& standIn(Ref object) { return *static_cast<const StandIn*>(object); }

}  // namespace

// The primitives stand outside the unnamed namespace because they define the functions the header
// declares; inside it they would be separate functions.
Kind kind(Ref object) { return standIn(object).kind; }
std::u16string stringUtf16(Ref string) { return standIn(string).text; }
std::string numberDescription(Ref number) { return standIn(number).description; }
bool booleanValue(Ref boolean) { return standIn(boolean).boolean; }
int64_t arrayCount(Ref array) { return static_cast<int64_t>(standIn(array).items.size()); }
Ref arrayAt(Ref array, int64_t index) {
    // at() throws on an index past the end, and a negative index turns into a huge size_t and
    // throws too, so a wrong loop bound in the conversion fails the test.
    return standIn(array).items.at(static_cast<size_t>(index));
}
Element retainElement(Ref element) {
    auto* object = const_cast<StandIn*>(&standIn(element));
    ++object->retains;
    // The deleter runs once, when the last copy of the handle goes, so copies add no retains. It
    // writes through the captured pointer, so the StandIn must outlive every handle made from it.
    Element handle(new ElementImpl(), [object](ElementImpl* impl) {
        --object->retains;
        delete impl;
    });
    handle->pid = object->tag;
    return handle;
}
uint32_t axValueType(Ref value) { return standIn(value).axType; }
AxPoint axValuePoint(Ref value) {
    // A value of another type reads as a default AxPoint, so a conversion that picked the wrong
    // primitive would not get the stored numbers.
    return standIn(value).axType == AX_VALUE_POINT ? standIn(value).point : AxPoint{};
}
AxSize axValueSize(Ref value) {
    return standIn(value).axType == AX_VALUE_SIZE ? standIn(value).size : AxSize{};
}
AxRange axValueRange(Ref value) { return standIn(value).range; }
int32_t axValueError(Ref value) { return standIn(value).error; }

namespace {

StandIn object(Kind kind) {
    StandIn o;
    o.kind = kind;
    return o;
}
StandIn text(std::u16string s) {
    StandIn o = object(Kind::string);
    o.text = std::move(s);
    return o;
}
// A number and the text its description gives.
StandIn number(std::string description) {
    StandIn o = object(Kind::number);
    o.description = std::move(description);
    return o;
}
StandIn boolean(bool b) {
    StandIn o = object(Kind::boolean);
    o.boolean = b;
    return o;
}
// Keeps the addresses it is given, so callers pass named objects and not temporaries.
StandIn array(std::vector<const StandIn*> items) {
    StandIn o = object(Kind::array);
    o.items = std::move(items);
    return o;
}
StandIn element(int32_t tag) {
    StandIn o = object(Kind::element);
    o.tag = tag;
    return o;
}
StandIn axValue(uint32_t type) {
    StandIn o = object(Kind::axValue);
    o.axType = type;
    return o;
}

std::string shortest(double d) { return shortestNumber(d); }

// A canonical text of a value, to compare whole values in one string.
std::string describe(const AxValue& value) {
    // std::visit needs a call for each alternative of the variant, hence the int64_t and double
    // overloads, though axValueFromCf itself produces neither. The prefixes keep alternatives
    // apart: a string "1" gives "text:1", a number "number:1".
    struct Describe {
        std::string operator()(const AxOther&) const { return "other"; }
        std::string operator()(const std::string& s) const { return "text:" + s; }
        std::string operator()(int64_t i) const { return "int:" + std::to_string(i); }
        std::string operator()(double d) const { return "double:" + shortest(d); }
        std::string operator()(bool b) const { return b ? "bool:true" : "bool:false"; }
        std::string operator()(const AxList& list) const {
            std::string out = "[";
            // The opening bracket alone has size 1, so the first item gets no comma and later ones
            // do; nested lists recurse through describe.
            for (const AxValue& v : list) out += (out.size() > 1 ? "," : "") + describe(v);
            return out + "]";
        }
        std::string operator()(const Element& e) const {
            return "element:" + std::to_string(e->pid);
        }
        std::string operator()(const AxPoint& p) const {
            return "point:" + shortest(p.x) + "," + shortest(p.y);
        }
        std::string operator()(const AxSize& s) const {
            return "size:" + shortest(s.width) + "," + shortest(s.height);
        }
        std::string operator()(const AxRange& r) const {
            return "range:" + std::to_string(r.location) + "," + std::to_string(r.length);
        }
        std::string operator()(const AxErrorValue& e) const {
            return "error:" + std::to_string(e.code);
        }
        std::string operator()(const AxNumberText& n) const { return "number:" + n.text; }
    };
    return std::visit(Describe{}, value.data);
}

struct Case {
    const char* what;
    StandIn object;
    std::string expected;
};

TEST(AxValueFromCf, ConvertsEachKind) {
    StandIn point = axValue(AX_VALUE_POINT);
    point.point = {1.5, -2};
    StandIn size = axValue(AX_VALUE_SIZE);
    size.size = {640, 480.25};
    StandIn range = axValue(AX_VALUE_RANGE);
    range.range = {3, 4};
    StandIn error = axValue(AX_VALUE_ERROR);
    error.error = AX_ATTRIBUTE_UNSUPPORTED;
    // The surrogate pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. An unpaired
    // unit is replaced alone, so the "b" after a lone D83D survives, and a reversed pair gives two
    // U+FFFD. The zero-unit row passes the length 8 because a plain literal would end at the zero.
    // Types 3 and 0 reach the default branch.
    const Case cases[] = {
        {"text", text(u"AXButton"), "text:AXButton"},
        {"empty text stays a text", text(u""), "text:"},
        {"two- and three-byte characters", text(u"caf\u00e9 \u20ac"), "text:caf\u00e9 \u20ac"},
        {"surrogate pair", text(u"\U0001F600"), "text:\U0001F600"},
        {"unpaired high surrogate", text(std::u16string{u'a', char16_t(0xD83D), u'b'}),
         "text:a\uFFFDb"},
        {"unpaired low surrogate at the end", text(std::u16string{u'a', char16_t(0xDE00)}),
         "text:a\uFFFD"},
        {"reversed pair", text(std::u16string{char16_t(0xDE00), char16_t(0xD83D)}),
         "text:\uFFFD\uFFFD"},
        {"zero unit kept", text(std::u16string{u'a', u'\0', u'b'}), std::string("text:a\0b", 8)},
        {"integer", number("1"), "number:1"},
        {"negative integer", number("-42"), "number:-42"},
        {"integer too wide for 64 bits", number("18446744073709551615"),
         "number:18446744073709551615"},
        {"double", number("2.5"), "number:2.5"},
        {"small double", number("1e-05"), "number:1e-05"},
        {"infinite float", number("inf"), "number:inf"},
        {"true", boolean(true), "bool:true"},
        {"false", boolean(false), "bool:false"},
        {"element", element(7), "element:7"},
        {"point", point, "point:1.5,-2"},
        {"size", size, "size:640,480.25"},
        {"range", range, "range:3,4"},
        {"error value", error, "error:-25205"},
        {"rectangle", axValue(3), "other"},
        {"illegal accessibility value", axValue(0), "other"},
        {"null or another type", object(Kind::other), "other"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(describe(axValueFromCf(&c.object)), c.expected) << c.what;
    }
    EXPECT_EQ(describe(axValueFromCf(nullptr)), "other");
}

TEST(AxValueFromCf, ConvertsListsInOrderAndNested) {
    // An empty array must stay an empty list, "[]", and not become "other".
    StandIn a = text(u"a"), one = number("1"), child = element(9), empty = array({});
    StandIn inner = array({&one, &empty});
    StandIn outer = array({&a, &inner, &child});
    EXPECT_EQ(describe(axValueFromCf(&outer)), "[text:a,[number:1,[]],element:9]");
}

TEST(AxValueFromCf, EachElementHandleHoldsOneRetainUntilItsLastCopyGoes) {
    StandIn child = element(5);
    // The same element listed twice is retained twice, since the conversion calls retainElement
    // for each item.
    StandIn twice = array({&child, &child});
    {
        AxValue list = axValueFromCf(&twice);
        EXPECT_EQ(child.retains, 2);
        // The copy shares ownership with the first item's handle, so the count stays at 2.
        Element copy = std::get<Element>(std::get<AxList>(list.data)[0].data);
        EXPECT_EQ(child.retains, 2);
        // Destroys both list items. The second handle had no other owner and gives its retain
        // back; the first lives on through copy, which leaves 1 until the block ends.
        list = AxValue{};
        EXPECT_EQ(child.retains, 1);
    }
    EXPECT_EQ(child.retains, 0);
}

// The text readNode makes of a converted number is NSNumber's description,
// unchanged, however it is spelt.
TEST(AxValueFromCf, NumberTextIsNumberDescription) {
    // 18446744073709551615 is 2^64 - 1, beyond int64_t, and passes because the number travels as
    // AxNumberText and is never parsed. The expected texts have no prefix here, as they come from
    // stringValue and not from describe.
    const Case cases[] = {
        {"integer", number("1"), "1"},
        {"negative integer", number("-7"), "-7"},
        {"largest unsigned integer", number("18446744073709551615"), "18446744073709551615"},
        {"double", number("0.3333333333333333"), "0.3333333333333333"},
        {"exponent form", number("1e+16"), "1e+16"},
        {"small exponent form", number("1e-05"), "1e-05"},
        {"float", number("0.3333333"), "0.3333333"},
        {"boolean", boolean(true), "true"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(stringValue(axValueFromCf(&c.object)), c.expected) << c.what;
    }
}

}  // namespace
}  // namespace voxtrail::cf
