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
#include <string>
#include <string_view>
#include <vector>

#include "voxtrail/detection/text.h"

namespace voxtrail {

namespace {

// The code point that starts at a code-unit offset; an unpaired surrogate
// stands for itself.
UChar32 codePointAt(std::u16string_view text, int32_t offset) {
    UChar32 c = 0;
    U16_GET(text.data(), 0, offset, static_cast<int32_t>(text.size()), c);
    return c;
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool containsAsciiMarker(std::string_view text, std::string_view marker) {
    return std::search(text.begin(), text.end(), marker.begin(), marker.end(),
                       [](char t, char m) { return asciiLower(t) == m; }) != text.end();
}

// The markers in the order nameBesideMarker removes them: longest first,
// equal lengths in list order. They are ASCII, so bytes count characters.
const std::array<std::u16string, SPEAKING_MARKERS.size()>& markersLongestFirst() {
    static const auto markers = [] {
        std::array<std::string_view, SPEAKING_MARKERS.size()> order = SPEAKING_MARKERS;
        std::stable_sort(order.begin(), order.end(), [](std::string_view a, std::string_view b) {
            return a.size() > b.size();
        });
        std::array<std::u16string, SPEAKING_MARKERS.size()> decoded;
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
    std::u16string text;
    std::vector<int32_t> source;
};

Lowered lowerByCodePoint(std::u16string_view text) {
    Lowered lowered;
    const int32_t length = static_cast<int32_t>(text.size());
    lowered.source.reserve(text.size() + 1);
    for (int32_t i = 0; i < length;) {
        UChar32 c = codePointAt(text, i);
        int32_t width = U16_LENGTH(c);
        if (c < 0x80) {
            lowered.text.push_back(static_cast<char16_t>(asciiLower(static_cast<char>(c))));
            lowered.source.push_back(i);
        } else {
            UChar expansion[8];
            UErrorCode status = U_ZERO_ERROR;
            int32_t expanded = u_strToLower(expansion, 8, text.data() + i, width, "", &status);
            if (U_FAILURE(status)) {
                expanded = width;
                std::copy_n(text.data() + i, width, expansion);
            }
            lowered.text.append(expansion, static_cast<size_t>(expanded));
            lowered.source.push_back(i);
            lowered.source.insert(lowered.source.end(), static_cast<size_t>(expanded) - 1, -1);
        }
        i += width;
    }
    lowered.source.push_back(length);
    return lowered;
}

// The first stretch [start, end) of text that spells marker, if any.
bool findMarker(std::u16string_view text, const Lowered& lowered, std::u16string_view marker,
                int32_t& start, int32_t& end) {
    for (size_t at = lowered.text.find(marker); at != std::u16string::npos;
         at = lowered.text.find(marker, at + 1)) {
        int32_t from = lowered.source[at];
        int32_t to = lowered.source[at + marker.size()];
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
bool trimCluster(std::u16string_view text, int32_t start, int32_t end) {
    UChar32 c = codePointAt(text, start);
    if (U16_LENGTH(c) != end - start) return false;
    auto isTrim = [](UChar32 k) {
        return std::find(NAME_TRIM_CHARACTERS.begin(), NAME_TRIM_CHARACTERS.end(),
                         static_cast<char32_t>(k)) != NAME_TRIM_CHARACTERS.end();
    };
    if (isTrim(c)) return true;
    if (c < 0x80) return false;
    std::u16string normal = nfcOf(text.substr(static_cast<size_t>(start), U16_LENGTH(c)));
    if (normal.empty()) return false;
    UChar32 first = codePointAt(normal, 0);
    return U16_LENGTH(first) == static_cast<int32_t>(normal.size()) && isTrim(first);
}

bool longerThanMaxName(std::u16string_view text) {
    return text.size() > MAX_NAME_LENGTH && graphemeCountOf(text) > MAX_NAME_LENGTH;
}

}  // namespace

bool containsMarker(std::string_view text) {
    if (isAscii(text)) {
        return std::any_of(SPEAKING_MARKERS.begin(), SPEAKING_MARKERS.end(),
                           [&](std::string_view m) { return containsAsciiMarker(text, m); });
    }
    std::u16string decoded = decodeUtf8(text);
    Lowered lowered = lowerByCodePoint(decoded);
    int32_t start = 0;
    int32_t end = 0;
    return std::any_of(markersLongestFirst().begin(), markersLongestFirst().end(),
                       [&](const std::u16string& marker) {
                           return findMarker(decoded, lowered, marker, start, end);
                       });
}

std::optional<std::string> nameBesideMarker(std::string_view text) {
    std::u16string work = decodeUtf8(text);
    Lowered lowered = lowerByCodePoint(work);
    for (const std::u16string& marker : markersLongestFirst()) {
        int32_t start = 0;
        int32_t end = 0;
        if (findMarker(work, lowered, marker, start, end)) {
            work.erase(static_cast<size_t>(start), static_cast<size_t>(end - start));
            lowered = lowerByCodePoint(work);
        }
    }

    int32_t begin = 0;
    int32_t end = static_cast<int32_t>(work.size());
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
            if (end - previous == 2 && work[static_cast<size_t>(previous)] == u'\r' &&
                work[static_cast<size_t>(previous) + 1] == u'\n')
                --end;
            break;
        }
        end = previous;
    }
    std::u16string_view name = std::u16string_view(work).substr(static_cast<size_t>(begin),
                                                                static_cast<size_t>(end - begin));
    if (name.empty() || longerThanMaxName(name)) return std::nullopt;
    return encodeUtf8(name);
}

bool nameLike(std::string_view text) {
    if (text.empty()) return false;
    if (text.size() > MAX_NAME_LENGTH && graphemeCount(text) > MAX_NAME_LENGTH) return false;
    if (containsMarker(text)) return false;
    return text.find('\n') == std::string_view::npos;
}

}  // namespace voxtrail
