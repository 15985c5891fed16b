#include <dbus/dbus.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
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

void uint32(DBusMessageIter& into, dbus_uint32_t value) {
    dbus_message_iter_append_basic(&into, DBUS_TYPE_UINT32, &value);
}

// One item of a bulk cache, of the newer form when `index` is given, else
// of the older form listing `children`.
Build item(const char* self, Build parent, std::optional<dbus_int32_t> index,
           std::vector<Build> children = {}) {
    return container(DBUS_TYPE_STRUCT, nullptr, {[=](DBusMessageIter& i) {
                         pair(":1.5", self)(i);
                         pair(":1.5", "/org/a11y/atspi/accessible/root")(i);
                         parent(i);
                         if (index) {
                             int32(i, *index);
                             int32(i, 2);
                         } else {
                             container(DBUS_TYPE_ARRAY, "(so)", children)(i);
                         }
                         container(DBUS_TYPE_ARRAY, "s", {[](DBusMessageIter& l) {
                                       text(l, DBUS_TYPE_STRING, "org.a11y.atspi.Text");
                                   }})(i);
                         text(i, DBUS_TYPE_STRING, "Ann");
                         uint32(i, 29);
                         text(i, DBUS_TYPE_STRING, "a label");
                         container(DBUS_TYPE_ARRAY, "u", {[](DBusMessageIter& l) {
                                       uint32(l, 0x10);
                                       uint32(l, 0x1);
                                   }})(i);
                     }});
}

// The bulk cache's items of both forms: a parent that names no element is
// left out of its item, an item that names no element of its own or has
// another shape is passed over, and the rest is taken in order.
TEST(Answers, CacheItems) {
    auto items = [](const Build& build) {
        DBusMessage* m = answerOf(build);
        std::vector<std::string> found;
        cacheItemsIn(
            m,
            [&](const CacheItem& it) {
                std::string line =
                    std::string(it.self.path) + " parent " + (it.parent ? it.parent->path : "-") +
                    " at " + std::to_string(it.index) + " of " + std::to_string(it.childCount) +
                    " " + it.name + "/" + it.description + " role " + std::to_string(it.role) +
                    " states " + std::to_string(it.states) + " " +
                    std::to_string(it.interfaces.size()) + " interfaces";
                for (const NamedElement& child : it.children) line += std::string(" ") + child.path;
                found.push_back(line);
            },
            10);
        dbus_message_unref(m);
        return found;
    };
    const char* NEWER = "((so)(so)(so)iiassusau)";
    const char* OLDER = "((so)(so)(so)a(so)assusau)";
    EXPECT_EQ(items(container(DBUS_TYPE_ARRAY, NEWER,
                              {item("/a", pair(":1.5", "/p"), 1), item("/b", pair("", "/p"), -1),
                               item("/c", pair(":1.5", NULL_PATH), 0)})),
              (std::vector<std::string>{
                  "/a parent /p at 1 of 2 Ann/a label role 29 states 4294967312 1 interfaces",
                  "/b parent - at -1 of 2 Ann/a label role 29 states 4294967312 1 interfaces",
                  "/c parent - at 0 of 2 Ann/a label role 29 states 4294967312 1 interfaces"}));
    EXPECT_EQ(items(container(DBUS_TYPE_ARRAY, OLDER,
                              {item("/a", pair(":1.5", "/p"), std::nullopt,
                                    {pair(":1.5", "/x"), pair("not a bus name!", "/y")})})),
              (std::vector<std::string>{"/a parent /p at -1 of -1 Ann/a label role 29 states "
                                        "4294967312 1 interfaces /x"}));
    EXPECT_EQ(items(container(DBUS_TYPE_ARRAY, "(so)", {pair(":1.5", "/a")})),
              std::vector<std::string>{});
    EXPECT_EQ(items(pair(":1.5", "/a")), std::vector<std::string>{});
}

// An event's payload of either form; a value that names an element by a
// name that is no bus name names none, and another shape gives nothing.
TEST(Answers, Events) {
    auto event = [](std::vector<Build> args) {
        DBusMessage* m = answerOf([&](DBusMessageIter& i) {
            for (const Build& a : args) a(i);
        });
        std::optional<EventPayload> e = eventIn(m);
        dbus_message_unref(m);
        if (!e) return std::string("none");
        return std::string(e->kind) + " " + std::to_string(e->detail1) + " " +
               std::to_string(e->detail2) + " " + e->text.value_or("-") + " " +
               (e->element ? e->element->path : "-") + " " +
               (e->number ? std::to_string(*e->number) : "-");
    };
    auto kind = [](const char* k) {
        return [=](DBusMessageIter& i) { text(i, DBUS_TYPE_STRING, k); };
    };
    auto n = [](dbus_int32_t v) { return [=](DBusMessageIter& i) { int32(i, v); }; };
    Build noProperties = container(DBUS_TYPE_ARRAY, "{sv}", {});
    EXPECT_EQ(event({kind("add"), n(2), n(0), variant("(so)", pair(":1.5", "/c")), noProperties}),
              "add 2 0 - /c -");
    EXPECT_EQ(event({kind("add"), n(2), n(0), variant("(so)", pair("", "/c")), noProperties}),
              "add 2 0 - - -");
    EXPECT_EQ(event({kind("remove"), n(0), n(0), variant("(so)", pair("not a bus name!", "/c")),
                     pair(":1.5", "/c")}),
              "remove 0 0 - - -");
    EXPECT_EQ(event({kind("accessible-name"), n(0), n(0), variant("s", kind("Bob is speaking")),
                     pair(":1.5", "/r")}),
              "accessible-name 0 0 Bob is speaking - -");
    EXPECT_EQ(event({kind("accessible-role"), n(0), n(0),
                     variant("u", [](DBusMessageIter& i) { uint32(i, 29); })}),
              "accessible-role 0 0 - - 29");
    EXPECT_EQ(event({kind("defunct"), n(1), n(0), variant("i", n(0))}), "defunct 1 0 - - 0");
    EXPECT_EQ(event({kind("add"), n(2), variant("i", n(0))}), "none");
    EXPECT_EQ(event({n(2), n(2), n(0), variant("i", n(0))}), "none");
    EXPECT_EQ(event({}), "none");
}

}  // namespace
}  // namespace voxtrail::atspi
