#include <dbus/dbus.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "voxtrail/accessibility/atspi/answers_linux.h"

namespace voxtrail::atspi {
namespace {

using Build = std::function<void(DBusMessageIter&)>;

DBusMessage* answerOf(const Build& build) {
    DBusMessage* m = dbus_message_new(DBUS_MESSAGE_TYPE_METHOD_RETURN);
    DBusMessageIter iter;
    dbus_message_iter_init_append(m, &iter);
    build(iter);
    return m;
}

void text(DBusMessageIter& into, int type, const char* value) {
    dbus_message_iter_append_basic(&into, type, &value);
}

void int32(DBusMessageIter& into, dbus_int32_t value) {
    dbus_message_iter_append_basic(&into, DBUS_TYPE_INT32, &value);
}

Build container(int type, const char* signature, std::vector<Build> parts) {
    return [=](DBusMessageIter& outer) {
        DBusMessageIter inner;
        dbus_message_iter_open_container(&outer, type, signature, &inner);
        for (const Build& part : parts) part(inner);
        dbus_message_iter_close_container(&outer, &inner);
    };
}

Build pair(const char* name, const char* path) {
    return container(DBUS_TYPE_STRUCT, nullptr, {[=](DBusMessageIter& i) {
                         text(i, DBUS_TYPE_STRING, name);
                         text(i, DBUS_TYPE_OBJECT_PATH, path);
                     }});
}

Build variant(const char* signature, Build value) {
    return container(DBUS_TYPE_VARIANT, signature, {std::move(value)});
}

std::vector<std::string> named(const Build& build) {
    DBusMessage* m = answerOf(build);
    std::vector<std::string> found;
    namedElementsIn(
        m, [&](const NamedElement& e) { found.push_back(std::string(e.busName) + " " + e.path); });
    if (auto one = namedElementIn(m)) found.push_back(std::string("one ") + one->busName);
    dbus_message_unref(m);
    return found;
}

// Names that are no bus names, the null path and other shapes than a list
// of pairs are passed over; a list keeps the rest in order.
TEST(Answers, NamedElements) {
    const struct {
        const char* what;
        Build answer;
        std::vector<std::string> expected;
    } cases[] = {
        {"list",
         container(DBUS_TYPE_ARRAY, "(so)",
                   {pair("", "/a"), pair("not a bus name!", "/b"), pair(":1.5", NULL_PATH),
                    pair(":1.5", "/c"), pair("org.example.App", "/d")}),
         {":1.5 /c", "org.example.App /d"}},
        {"one pair", pair(":1.7", "/e"), {"one :1.7"}},
        {"one pair with a name that is none", pair("a..b", "/e"), {}},
        {"a list of texts",
         container(DBUS_TYPE_ARRAY, "s",
                   {[](DBusMessageIter& i) { text(i, DBUS_TYPE_STRING, ":1.5"); }}),
         {}},
        {"a pair of texts",
         container(DBUS_TYPE_STRUCT, nullptr, {[](DBusMessageIter& i) {
                       text(i, DBUS_TYPE_STRING, ":1.5");
                       text(i, DBUS_TYPE_STRING, "/f");
                   }}),
         {}},
        {"a number", [](DBusMessageIter& i) { int32(i, 4); }, {}},
        {"nothing", [](DBusMessageIter&) {}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(named(c.answer), c.expected) << c.what;
}

// Each reader gives a value only for an answer of its own shape.
TEST(Answers, ValuesOfTheirOwnShapeOnly) {
    auto with = [](const Build& build, auto read) {
        DBusMessage* m = answerOf(build);
        auto value = read(m);
        dbus_message_unref(m);
        return value;
    };
    auto count = [](DBusMessage* m) { return countIn(m); };
    EXPECT_EQ(with(variant("i", [](DBusMessageIter& i) { int32(i, 3); }), count), 3);
    EXPECT_EQ(with(variant("i", [](DBusMessageIter& i) { int32(i, -1); }), count), std::nullopt);
    EXPECT_EQ(with(variant("s", [](DBusMessageIter& i) { text(i, DBUS_TYPE_STRING, "3"); }), count),
              std::nullopt);
    EXPECT_EQ(with([](DBusMessageIter& i) { int32(i, 3); }, count), std::nullopt);

    auto extents = [](DBusMessage* m) { return extentsIn(m); };
    auto numbers = [](std::vector<dbus_int32_t> values) {
        return container(DBUS_TYPE_STRUCT, nullptr, {[=](DBusMessageIter& i) {
                             for (dbus_int32_t v : values) int32(i, v);
                         }});
    };
    EXPECT_EQ(with(numbers({1, 2, 3, 4}), extents), (std::array<int32_t, 4>{1, 2, 3, 4}));
    EXPECT_EQ(with(numbers({1, 2, 3}), extents), std::nullopt);
    EXPECT_EQ(with(pair(":1.5", "/a"), extents), std::nullopt);

    auto texts = [](DBusMessage* m) { return textIn(m); };
    EXPECT_EQ(with([](DBusMessageIter& i) { text(i, DBUS_TYPE_STRING, "Ann"); }, texts), "Ann");
    EXPECT_EQ(
        with(variant("s", [](DBusMessageIter& i) { text(i, DBUS_TYPE_STRING, "Bo"); }), texts),
        "Bo");
    EXPECT_EQ(with(variant("i", [](DBusMessageIter& i) { int32(i, 1); }), texts), std::nullopt);
    EXPECT_EQ(with([](DBusMessageIter& i) { text(i, DBUS_TYPE_OBJECT_PATH, "/a"); }, texts),
              std::nullopt);

    auto attributes = [](DBusMessage* m) {
        std::optional<DomAttributes> found = domAttributesIn(m);
        return found ? found->id.value_or("-") + "|" + found->classes.value_or("-") : "none";
    };
    auto entry = [](const char* key, Build value) {
        return container(DBUS_TYPE_DICT_ENTRY, nullptr, {[=](DBusMessageIter& i) {
                             text(i, DBUS_TYPE_STRING, key);
                             value(i);
                         }});
    };
    auto textValue = [](const char* v) {
        return [=](DBusMessageIter& i) { text(i, DBUS_TYPE_STRING, v); };
    };
    EXPECT_EQ(with(container(DBUS_TYPE_ARRAY, "{ss}",
                             {entry("class", textValue("tile")), entry("id", textValue("p-1"))}),
                   attributes),
              "p-1|tile");
    EXPECT_EQ(
        with(container(DBUS_TYPE_ARRAY, "{sv}", {entry("id", variant("s", textValue("p-1")))}),
             attributes),
        "-|-");
    EXPECT_EQ(with(numbers({1}), attributes), "none");
}

// A GetAll answer gives the properties it holds with their own types; one of
// another type, a negative count and keys of no interest are passed over.
TEST(Answers, AccessibleProperties) {
    auto described = [](const Build& build) {
        DBusMessage* m = answerOf(build);
        std::optional<AccessibleProperties> p = accessiblePropertiesIn(m);
        dbus_message_unref(m);
        if (!p) return std::string("none");
        return p->name.value_or("-") + "|" + p->description.value_or("-") + "|" +
               p->accessibleId.value_or("-") + "|" +
               (p->childCount ? std::to_string(*p->childCount) : "-");
    };
    auto entry = [](const char* key, Build value) {
        return container(DBUS_TYPE_DICT_ENTRY, nullptr, {[=](DBusMessageIter& i) {
                             text(i, DBUS_TYPE_STRING, key);
                             value(i);
                         }});
    };
    auto textOf = [](const char* v) {
        return variant("s", [=](DBusMessageIter& i) { text(i, DBUS_TYPE_STRING, v); });
    };
    auto countOf = [](dbus_int32_t n) {
        return variant("i", [=](DBusMessageIter& i) { int32(i, n); });
    };
    const struct {
        const char* what;
        Build answer;
        std::string expected;
    } cases[] = {
        {"every property, and some of no interest",
         container(DBUS_TYPE_ARRAY, "{sv}",
                   {entry("Name", textOf("Ann")), entry("Description", textOf("")),
                    entry("Parent", variant("(so)", pair(":1.5", "/p"))),
                    entry("AccessibleId", textOf("tile-1")), entry("ChildCount", countOf(2)),
                    entry("Locale", textOf("C"))}),
         "Ann||tile-1|2"},
        {"no accessible id, no children",
         container(DBUS_TYPE_ARRAY, "{sv}",
                   {entry("Name", textOf("Bo")), entry("ChildCount", countOf(0))}),
         "Bo|-|-|0"},
        {"values of other types",
         container(
             DBUS_TYPE_ARRAY, "{sv}",
             {entry("Name", countOf(1)),
              entry("Description",
                    variant("o", [](DBusMessageIter& i) { text(i, DBUS_TYPE_OBJECT_PATH, "/d"); })),
              entry("ChildCount", textOf("3"))}),
         "-|-|-|-"},
        {"a negative count", container(DBUS_TYPE_ARRAY, "{sv}", {entry("ChildCount", countOf(-1))}),
         "-|-|-|-"},
        {"a map of texts",
         container(DBUS_TYPE_ARRAY, "{ss}",
                   {container(DBUS_TYPE_DICT_ENTRY, nullptr, {[](DBusMessageIter& i) {
                                  text(i, DBUS_TYPE_STRING, "Name");
                                  text(i, DBUS_TYPE_STRING, "Ann");
                              }})}),
         "-|-|-|-"},
        {"an empty map", container(DBUS_TYPE_ARRAY, "{sv}", {}), "-|-|-|-"},
        {"a text", [](DBusMessageIter& i) { text(i, DBUS_TYPE_STRING, "Ann"); }, "none"},
        {"nothing", [](DBusMessageIter&) {}, "none"},
    };
    for (const auto& c : cases) EXPECT_EQ(described(c.answer), c.expected) << c.what;
}

}  // namespace
}  // namespace voxtrail::atspi
