/*
 * Converts text between UTF-8 and UTF-16, brings it to NFC, compares it in that form, and finds or
 * counts grapheme clusters through ICU. The UTF-8 entry points answer pure ASCII directly where
 * they can; otherwise they decode to UTF-16 and hand over to the UTF-16 form of the same
 * operation. The cluster functions share one break iterator per thread, and each points it at its
 * own text before asking anything. When ICU cannot supply an iterator or normalizer, they fall
 * back to code points or to the unchanged text.
 */
#include "voxtrail/detection/text.h"

#include <unicode/ubrk.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <memory>

namespace voxtrail {

namespace {

struct CloseBreakIterator {
    void operator()(UBreakIterator* iterator) const { ubrk_close(iterator); }
};

int32_t lengthOf(std::u16string_view text) { return static_cast<int32_t>(text.size()); }

// Making a break iterator loads its rules, which costs far more than a
// search, so each thread keeps one and points it at each new text.
UBreakIterator* characterIterator(std::u16string_view text) {
    thread_local std::unique_ptr<UBreakIterator, CloseBreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<UBreakIterator, CloseBreakIterator> made(
            ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status));
        // A failed open leaves null for the rest of the thread's life: the initializer runs once,
        // so every later call there takes the fallback.
        if (U_FAILURE(status)) made.reset();
        return made;
    }();
    if (!iterator) return nullptr;
    UErrorCode status = U_ZERO_ERROR;
    ubrk_setText(iterator.get(), text.data(), lengthOf(text), &status);
    return U_SUCCESS(status) ? iterator.get() : nullptr;
}

// The instance is a singleton owned by ICU and must not be closed.
const UNormalizer2* nfcNormalizer() {
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* normalizer = unorm2_getNFCInstance(&status);
    return U_SUCCESS(status) ? normalizer : nullptr;
}

}  // namespace

bool isAscii(std::string_view text) {
    // Where char is signed, a byte such as 0xC3 is negative and would pass the test without the
    // cast. Empty text counts as ASCII.
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::u16string decodeUtf8(std::string_view utf8) {
    // Every byte gives at most one code unit, a replacement character
    // included.
    std::u16string text(utf8.size(), u'\0');
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(text.data(), lengthOf(text), &length, utf8.data(),
                         static_cast<int32_t>(utf8.size()), 0xFFFD, nullptr, &status);
    // Filling the buffer exactly leaves no room for a terminator, which ICU reports as a warning;
    // U_SUCCESS accepts warnings.
    text.resize(U_SUCCESS(status) ? static_cast<size_t>(length) : 0);
    return text;
}

std::string encodeUtf8(std::u16string_view text) {
    // A code unit takes at most three bytes, and a pair of them four.
    std::string utf8(text.size() * 3, '\0');
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strToUTF8WithSub(utf8.data(), static_cast<int32_t>(utf8.size()), &length, text.data(),
                       lengthOf(text), 0xFFFD, nullptr, &status);
    utf8.resize(U_SUCCESS(status) ? static_cast<size_t>(length) : 0);
    return utf8;
}

std::string nfc(std::string_view utf8) {
    // ASCII text is already in NFC.
    if (isAscii(utf8)) return std::string(utf8);
    return encodeUtf8(nfcOf(decodeUtf8(utf8)));
}

std::u16string nfcOf(std::u16string_view text) {
    const UNormalizer2* normalizer = nfcNormalizer();
    if (normalizer == nullptr) return std::u16string(text);
    // NFC can be longer than its input, since some characters stay decomposed: U+0958 becomes
    // U+0915 U+093C. The spare units usually avoid a second pass.
    std::u16string normal(text.size() + 16, u'\0');
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = unorm2_normalize(normalizer, text.data(), lengthOf(text), normal.data(),
                                      lengthOf(normal), &status);
    // On overflow ICU still returns the full length needed, so one retry at that size is enough.
    // The status must be cleared first, because ICU functions return at once when handed a
    // failure.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        normal.assign(static_cast<size_t>(length), u'\0');
        status = U_ZERO_ERROR;
        length = unorm2_normalize(normalizer, text.data(), lengthOf(text), normal.data(),
                                  lengthOf(normal), &status);
    }
    if (U_FAILURE(status)) return std::u16string(text);
    normal.resize(static_cast<size_t>(length));
    return normal;
}

// Equal bytes skip normalization. "e" plus U+0301 (three bytes) equals U+00E9 (two bytes), as both
// normalize to the latter.
bool canonicallyEqual(std::string_view a, std::string_view b) { return a == b || nfc(a) == nfc(b); }

int compareScalarValues(std::string_view a, std::string_view b) {
    // Byte order of well-formed UTF-8 is the order of the scalar values it
    // encodes, which UTF-16 code-unit order is not past U+FFFF.
    int order = nfc(a).compare(nfc(b));
    return (order > 0) - (order < 0);
}

int64_t graphemeCount(std::string_view utf8) {
    if (isAscii(utf8)) {
        // Among ASCII characters only a carriage return followed by a line
        // feed forms a cluster of two.
        int64_t pairs = 0;
        // "a\r\nb" has four bytes and one pair, giving 3. Starting at 1 keeps i - 1 valid and
        // skips empty text.
        for (size_t i = 1; i < utf8.size(); ++i) {
            if (utf8[i - 1] == '\r' && utf8[i] == '\n') ++pairs;
        }
        return static_cast<int64_t>(utf8.size()) - pairs;
    }
    return graphemeCountOf(decodeUtf8(utf8));
}

int64_t graphemeCountOf(std::u16string_view text) {
    UBreakIterator* iterator = characterIterator(text);
    if (iterator == nullptr) return u_countChar32(text.data(), lengthOf(text));
    int64_t count = 0;
    // The boundary at 0 is not counted, so each further boundary closes one cluster; empty text
    // gives 0.
    ubrk_first(iterator);
    while (ubrk_next(iterator) != UBRK_DONE) ++count;
    return count;
}

bool graphemeBoundary(std::u16string_view text, int32_t offset) {
    UBreakIterator* iterator = characterIterator(text);
    if (iterator == nullptr) {
        // Both ends are settled before the index is used; inside, only the second half of a
        // surrogate pair is refused.
        return offset <= 0 || offset >= lengthOf(text) ||
               !U16_IS_TRAIL(text[static_cast<size_t>(offset)]);
    }
    return ubrk_isBoundary(iterator, offset);
}

int32_t nextGrapheme(std::u16string_view text, int32_t offset) {
    UBreakIterator* iterator = characterIterator(text);
    if (iterator == nullptr) {
        // The macro advances offset itself, by two units over a surrogate pair and otherwise by
        // one.
        U16_FWD_1(text.data(), offset, lengthOf(text));
        return offset;
    }
    int32_t next = ubrk_following(iterator, offset);
    // No boundary follows the last one, so the end of the text is the answer there.
    return next == UBRK_DONE ? lengthOf(text) : next;
}

int32_t previousGrapheme(std::u16string_view text, int32_t offset) {
    UBreakIterator* iterator = characterIterator(text);
    if (iterator == nullptr) {
        U16_BACK_1(text.data(), 0, offset);
        return offset;
    }
    int32_t previous = ubrk_preceding(iterator, offset);
    // Likewise nothing precedes the first boundary, so the result stays at 0.
    return previous == UBRK_DONE ? 0 : previous;
}

}  // namespace voxtrail
