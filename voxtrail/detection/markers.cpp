// How the rules read a text:
//
// - A marker is found where the text, lower-cased character by character with
//   the full default mapping, spells it, and only where the found stretch
//   starts and ends between grapheme clusters. A marker letter is thus never
//   taken from inside a cluster: "speakin" followed by "g" and a combining
//   acute is no marker, just as its precomposed form is not, so canonically
//   equivalent texts give the same answers.
// - The Kelvin sign lower-cases to "k" and is canonically equivalent to "K",
//   so it does stand for the "k" of a marker.
// - Ill-formed UTF-8 reads as U+FFFD replacement characters (see text.h);
//   names cut from such texts carry those characters.

#include "voxtrail/detection/markers.h"

#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <vector>

#include "voxtrail/detection/text.h"

namespace voxtrail {

namespace {

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool containsAsciiMarker(std::string_view text, std::string_view marker) {
    return std::search(text.begin(), text.end(), marker.begin(), marker.end(),
                       [](char t, char m) { return asciiLower(t) == m; }) != text.end();
}

// The markers in the order nameBesideMarker removes them: longest first,
// equal lengths in list order. They are ASCII, so bytes count characters.
const std::array<icu::UnicodeString, SPEAKING_MARKERS.size()>& markersLongestFirst() {
    static const auto markers = [] {
        std::array<std::string_view, SPEAKING_MARKERS.size()> order = SPEAKING_MARKERS;
        std::stable_sort(order.begin(), order.end(), [](std::string_view a, std::string_view b) {
            return a.size() > b.size();
        });
        std::array<icu::UnicodeString, SPEAKING_MARKERS.size()> decoded;
        std::transform(order.begin(), order.end(), decoded.begin(), decodeUtf8);
        return decoded;
    }();
    return markers;
}

// A text lower-cased one code point at a time, with the offset in the
// original where each lower-cased code unit came from (-1 inside the
// expansion of one code point, as "İ" gives "i" and a combining dot). The
// only context-dependent default mapping, of the final sigma, chooses
// between two Greek letters, so taking code points alone never changes
// whether an ASCII marker is spelled.
struct Lowered {
    icu::UnicodeString text;
    std::vector<int32_t> source;
};

Lowered lowerByCodePoint(const icu::UnicodeString& text) {
    Lowered lowered;
    lowered.source.reserve(static_cast<size_t>(text.length()) + 1);
    for (int32_t i = 0; i < text.length();) {
        UChar32 c = text.char32At(i);
        int32_t width = U16_LENGTH(c);
        if (c < 0x80) {
            lowered.text.append(static_cast<char16_t>(asciiLower(static_cast<char>(c))));
            lowered.source.push_back(i);
        } else {
            UChar expansion[8];
            UErrorCode status = U_ZERO_ERROR;
            int32_t length = u_strToLower(expansion, 8, text.getBuffer() + i, width, "", &status);
            if (U_FAILURE(status)) {
                length = width;
                std::copy_n(text.getBuffer() + i, width, expansion);
            }
            lowered.text.append(expansion, 0, length);
            lowered.source.push_back(i);
            lowered.source.insert(lowered.source.end(), static_cast<size_t>(length) - 1, -1);
        }
        i += width;
    }
    lowered.source.push_back(text.length());
    return lowered;
}

// The first stretch [start, end) of text that spells marker, if any.
bool findMarker(const icu::UnicodeString& text, const Lowered& lowered,
                const icu::UnicodeString& marker, int32_t& start, int32_t& end) {
    for (int32_t at = lowered.text.indexOf(marker); at >= 0;
         at = lowered.text.indexOf(marker, at + 1)) {
        int32_t from = lowered.source[static_cast<size_t>(at)];
        int32_t to = lowered.source[static_cast<size_t>(at + marker.length())];
        if (from >= 0 && to >= 0 && graphemeBoundary(text, from) && graphemeBoundary(text, to)) {
            start = from;
            end = to;
            return true;
        }
    }
    return false;
}

// True when the cluster [start, end) is one of the trim characters, or a
// single character canonically equivalent to one (U+037E is a semicolon).
bool trimCluster(const icu::UnicodeString& text, int32_t start, int32_t end) {
    UChar32 c = text.char32At(start);
    if (U16_LENGTH(c) != end - start) return false;
    auto isTrim = [](UChar32 k) {
        return std::find(NAME_TRIM_CHARACTERS.begin(), NAME_TRIM_CHARACTERS.end(),
                         static_cast<char32_t>(k)) != NAME_TRIM_CHARACTERS.end();
    };
    if (isTrim(c)) return true;
    if (c < 0x80) return false;
    icu::UnicodeString normal = nfcOf(icu::UnicodeString(c));
    return normal.countChar32() == 1 && isTrim(normal.char32At(0));
}

bool longerThanMaxName(const icu::UnicodeString& text) {
    return text.length() > MAX_NAME_LENGTH && graphemeCountOf(text) > MAX_NAME_LENGTH;
}

}  // namespace

bool containsMarker(std::string_view text) {
    if (isAscii(text)) {
        return std::any_of(SPEAKING_MARKERS.begin(), SPEAKING_MARKERS.end(),
                           [&](std::string_view m) { return containsAsciiMarker(text, m); });
    }
    icu::UnicodeString decoded = decodeUtf8(text);
    Lowered lowered = lowerByCodePoint(decoded);
    int32_t start = 0;
    int32_t end = 0;
    return std::any_of(markersLongestFirst().begin(), markersLongestFirst().end(),
                       [&](const icu::UnicodeString& marker) {
                           return findMarker(decoded, lowered, marker, start, end);
                       });
}

std::optional<std::string> nameBesideMarker(std::string_view text) {
    icu::UnicodeString work = decodeUtf8(text);
    Lowered lowered = lowerByCodePoint(work);
    for (const icu::UnicodeString& marker : markersLongestFirst()) {
        int32_t start = 0;
        int32_t end = 0;
        if (findMarker(work, lowered, marker, start, end)) {
            work.remove(start, end - start);
            lowered = lowerByCodePoint(work);
        }
    }

    int32_t begin = 0;
    int32_t end = work.length();
    while (begin < end) {
        int32_t next = nextGrapheme(work, begin);
        if (!trimCluster(work, begin, next)) break;
        begin = next;
    }
    while (end > begin) {
        int32_t previous = previousGrapheme(work, end);
        if (!trimCluster(work, previous, end)) {
            // A carriage return and line feed form one cluster, but only the
            // line feed is a trim character: it goes, the carriage return
            // stays and ends the trim.
            if (end - previous == 2 && work.charAt(previous) == u'\r' &&
                work.charAt(previous + 1) == u'\n')
                --end;
            break;
        }
        end = previous;
    }
    icu::UnicodeString name = work.tempSubStringBetween(begin, end);
    if (name.isEmpty() || longerThanMaxName(name)) return std::nullopt;
    return encodeUtf8(name);
}

bool nameLike(std::string_view text) {
    if (text.empty()) return false;
    if (text.size() > MAX_NAME_LENGTH && graphemeCount(text) > MAX_NAME_LENGTH) return false;
    if (containsMarker(text)) return false;
    return text.find('\n') == std::string_view::npos;
}

}  // namespace voxtrail
