#include "voxtrail/detection/markers.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "voxtrail/detection/text.h"

namespace voxtrail {
namespace {

std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

const std::string FLAG = "\U0001F1EB\U0001F1F7";
const std::string KELVIN = "\u212A";
const std::string DOTTED_CAPITAL_I = "\u0130";

struct NameCase {
    std::string text;
    std::optional<std::string> name;
};

TEST(NameBesideMarker, Table) {
    const NameCase cases[] = {
        {"Alice is speaking", "Alice"},
        {"Bob Speaking", "Bob"},
        {"Speaking: Carol", "Carol"},
        {"IS SPEAKING Heidi", "Heidi"},
        {"Dave (talking now)", "Dave"},
        {"Erin \u2014 is talking", "Erin"},
        {"  Trent  ,  is speaking  ", "Trent"},
        {"Not speaking", "Not"},
        {"Bespeaking", "Be"},
        {"Mallory is talking now", "Mallory is"},
        {"Frank is speaking, Grace is speaking", "Frank , Grace is"},
        {"speaking speaking Zed", "speaking Zed"},
        {"is speaking", std::nullopt},
        {"Speaking...", std::nullopt},
        {repeat("a", 80) + " is speaking", repeat("a", 80)},
        {repeat("a", 81) + " is speaking", std::nullopt},
        {"[Oscar] | speaking", "Oscar"},
        {"\t-- Ivan: Petrov, Jr. -- is speaking\n", "Ivan: Petrov, Jr"},
        // Carriage return, no-break space and the en dash's lookalikes stay.
        {"\rPeggy\u00A0is speaking", "\rPeggy\u00A0"},
        {"Rupert\u2013\u2012 talking now", "Rupert\u2013\u2012"},
        // A carriage return and line feed are one character.
        {repeat("a", 78) + "\r\n" + "b is speaking", repeat("a", 78) + "\r\nb"},
        // At the end, the line feed of a carriage return and line feed is
        // trimmed and the carriage return stays; at the start the carriage
        // return comes first and stops the trim.
        {"Zoe\r\nis speaking", "Zoe\r"},
        {"Zoe\r\n\n is speaking", "Zoe\r"},
        {"\r\nZoe is speaking", "\r\nZoe"},
        // Flags are two code points each, still one character.
        {repeat(FLAG, 80) + " is speaking", repeat(FLAG, 80)},
        {repeat(FLAG, 81) + " is speaking", std::nullopt},
        // The name keeps the text's decomposed form.
        {"Ze\u0301lie is speaking", "Ze\u0301lie"},
        {repeat("e\u0301", 80) + " is speaking", repeat("e\u0301", 80)},
        // "İ" lower-cases to two code points; the deletion still hits the
        // marker's own characters.
        {DOTTED_CAPITAL_I + "rem is speaking", DOTTED_CAPITAL_I + "rem"},
        {DOTTED_CAPITAL_I + DOTTED_CAPITAL_I + " IS SPEAKING " + DOTTED_CAPITAL_I,
         DOTTED_CAPITAL_I + DOTTED_CAPITAL_I + "  " + DOTTED_CAPITAL_I},
        {DOTTED_CAPITAL_I + "s speaking", DOTTED_CAPITAL_I + "s"},
        {"Ivo is spea" + KELVIN + "ing", "Ivo"},
        // A marker letter inside a cluster is no marker letter.
        {"Olga is speaking\u0301 now", "Olga is speaking\u0301 now"},
        {"Olga is \u0301speaking", "Olga is \u0301"},
        // A Greek question mark is a semicolon; a trim character with a
        // combining mark is not a trim character.
        {"Sybil\u037E is speaking", "Sybil"},
        {"Sybil -\u0301 is speaking", "Sybil -\u0301"},
        // Ill-formed UTF-8 reads as replacement characters.
        {"Bob\xC3 is speaking", "Bob\uFFFD"},
        {"\xFF\xFE is speaking\xE2\x82", "\uFFFD\uFFFD \uFFFD"},
    };
    for (const NameCase& c : cases) {
        EXPECT_EQ(nameBesideMarker(c.text), c.name) << c.text;
    }
}

TEST(ContainsMarker, Table) {
    const std::pair<std::string, bool> cases[] = {
        {"Alice is speaking", true},
        {"IS SPEAKING", true},
        {"Speaking", true},
        {"is Talking Now", true},
        {"Bespeaking", true},
        {"Judy: talking", false},
        {"Speaker view", false},
        {"Talking", false},
        {"", false},
        {"is talkin", false},
        {"Zo\u00E9 is talking", true},
        {"Zo\u00E9 is talkin", false},
        {DOTTED_CAPITAL_I + "S SPEAKING", true},
        {DOTTED_CAPITAL_I + "S TALKING", false},
        {"SPEA" + KELVIN + "ING", true},
        {"speaking\u0301", false},
        {"speakin\u01F5", false},
        {"\u0600speaking", false},
        {"speaking\u200D", false},
        {"\xFFspeaking", true},
        {"speak\xFFing", false},
        {"\xF0\x9F", false},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(containsMarker(text), expected) << text;
    }
}

TEST(NameLike, Table) {
    const std::pair<std::string, bool> cases[] = {
        {"Alice", true},
        {"Talking", true},
        {"", false},
        {"Alice is speaking", false},
        {"Speaking", false},
        {"Line one\nLine two", false},
        {repeat("x", 80), true},
        {repeat("x", 81), false},
        {repeat("x", 79) + "\r\n", false},
        {repeat("x", 80) + "\r", false},
        {repeat(FLAG, 80), true},
        {repeat(FLAG, 81), false},
        {repeat("e\u0301", 80), true},
        {"Carriage\rreturn", true},
        {"\xC0\x80", true},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(nameLike(text), expected) << text;
    }
}

TEST(Text, NfcComposesAndRepairs) {
    EXPECT_EQ(nfc("Ze\u0301lie"), "Z\u00E9lie");
    EXPECT_EQ(nfc("\u212A"), "K");
    EXPECT_EQ(nfc("plain"), "plain");
    EXPECT_EQ(nfc("a\xFFz"), "a\uFFFDz");
}

TEST(Text, IllFormedUtf8GivesOneReplacementPerMaximalSubpart) {
    const std::string r = "\uFFFD";
    const std::pair<std::string, std::string> cases[] = {
        {"a\xFFz", "a" + r + "z"},
        {"a\xE2\x82z", "a" + r + "z"},         // a three-byte sequence cut short
        {"\xF0\x9F\x98!", r + "!"},            // a four-byte sequence cut short
        {"\xC0\xAF", r + r},                   // an overlong form
        {"\xED\xA0\x80", r + r + r},           // an encoded surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},   // above U+10FFFF
        {"\x80\xBF\u00E9", r + r + "\u00E9"},  // lone continuation bytes
        {std::string("\xC3\xA9\0\xFF", 4), std::string("\xC3\xA9\0", 3) + r},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(nfc(text), expected) << text;
        EXPECT_EQ(encodeUtf8(decodeUtf8(text)), expected) << text;
    }
}

TEST(Text, CanonicalEquality) {
    EXPECT_TRUE(canonicallyEqual("Ze\u0301lie", "Z\u00E9lie"));
    EXPECT_TRUE(canonicallyEqual("a\u0323\u0301", "a\u0301\u0323"));
    EXPECT_FALSE(canonicallyEqual("Zelie", "Z\u00E9lie"));
    EXPECT_FALSE(canonicallyEqual("Alice", "alice"));
}

TEST(Text, ScalarValueOrder) {
    EXPECT_LT(compareScalarValues("Zed", "alice"), 0);
    EXPECT_EQ(compareScalarValues("Zo\u00E9", "Zoe\u0301"), 0);
    EXPECT_GT(compareScalarValues("Zoe\u0301", "Zoe"), 0);
    // UTF-16 would put the supplementary character first.
    EXPECT_LT(compareScalarValues("\uFB01", "\U0001F600"), 0);
}

TEST(Text, GraphemeCount) {
    EXPECT_EQ(graphemeCount(""), 0);
    EXPECT_EQ(graphemeCount("a\r\nb"), 3);
    EXPECT_EQ(graphemeCount(FLAG + FLAG + "\U0001F1EB"), 3);
    EXPECT_EQ(graphemeCount("\U0001F469\u200D\U0001F4BB e\u0301"), 3);
}

}  // namespace
}  // namespace voxtrail
