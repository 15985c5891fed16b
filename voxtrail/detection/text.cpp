#include "voxtrail/detection/text.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>

#include <algorithm>
#include <memory>

namespace voxtrail {

namespace {

// Making a break iterator loads its rules, which costs far more than a
// search, so each thread keeps one and points it at each new text.
icu::BreakIterator* characterIterator(const icu::UnicodeString& text) {
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) made.reset();
        return made;
    }();
    if (iterator) iterator->setText(text);
    return iterator.get();
}

const icu::Normalizer2* nfcNormalizer() {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    return U_SUCCESS(status) ? normalizer : nullptr;
}

}  // namespace

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

icu::UnicodeString decodeUtf8(std::string_view utf8) {
    return icu::UnicodeString::fromUTF8(
        icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
}

std::string encodeUtf8(const icu::UnicodeString& text) {
    std::string utf8;
    text.toUTF8String(utf8);
    return utf8;
}

std::string nfc(std::string_view utf8) {
    if (isAscii(utf8)) return std::string(utf8);
    return encodeUtf8(nfcOf(decodeUtf8(utf8)));
}

icu::UnicodeString nfcOf(const icu::UnicodeString& text) {
    const icu::Normalizer2* normalizer = nfcNormalizer();
    if (normalizer == nullptr) return text;
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString normal = normalizer->normalize(text, status);
    return U_SUCCESS(status) ? normal : text;
}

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
        for (size_t i = 1; i < utf8.size(); ++i) {
            if (utf8[i - 1] == '\r' && utf8[i] == '\n') ++pairs;
        }
        return static_cast<int64_t>(utf8.size()) - pairs;
    }
    return graphemeCountOf(decodeUtf8(utf8));
}

int64_t graphemeCountOf(const icu::UnicodeString& text) {
    icu::BreakIterator* iterator = characterIterator(text);
    if (iterator == nullptr) return text.countChar32();
    int64_t count = 0;
    iterator->first();
    while (iterator->next() != icu::BreakIterator::DONE) ++count;
    return count;
}

bool graphemeBoundary(const icu::UnicodeString& text, int32_t offset) {
    icu::BreakIterator* iterator = characterIterator(text);
    if (iterator == nullptr) return !U16_IS_TRAIL(text.charAt(offset)) || offset == 0;
    return iterator->isBoundary(offset);
}

int32_t nextGrapheme(const icu::UnicodeString& text, int32_t offset) {
    icu::BreakIterator* iterator = characterIterator(text);
    if (iterator == nullptr) return text.moveIndex32(offset, 1);
    int32_t next = iterator->following(offset);
    return next == icu::BreakIterator::DONE ? text.length() : next;
}

int32_t previousGrapheme(const icu::UnicodeString& text, int32_t offset) {
    icu::BreakIterator* iterator = characterIterator(text);
    if (iterator == nullptr) return text.moveIndex32(offset, -1);
    int32_t previous = iterator->preceding(offset);
    return previous == icu::BreakIterator::DONE ? 0 : previous;
}

}  // namespace voxtrail
