// Unicode helpers shared by the text rules and the speaker search.
//
// Input is UTF-8. Every helper decodes it the same way: an ill-formed
// sequence becomes one U+FFFD REPLACEMENT CHARACTER per maximal ill-formed
// subpart, so invalid input never fails, and the texts handed back are always
// well-formed UTF-8.
//
// Only ICU's C interface is used: on macOS the program links the system's ICU,
// whose version is that of the running macOS rather than of the headers it
// was built with, and only the C interface keeps its binary form across
// versions (C++ classes change their layout and virtual tables).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace voxtrail {

// True when every byte is ASCII, which lets callers skip the Unicode library.
bool isAscii(std::string_view text);

// The text in Normalization Form C.
std::string nfc(std::string_view utf8);
// True when both texts are canonically equivalent.
bool canonicallyEqual(std::string_view a, std::string_view b);
// Negative, zero or positive as the NFC form of a sorts before, with or after
// that of b by Unicode scalar values.
int compareScalarValues(std::string_view a, std::string_view b);

// The number of user-perceived characters (extended grapheme clusters).
int64_t graphemeCount(std::string_view utf8);

// UTF-16 forms, for the rules that work on code units.
std::u16string decodeUtf8(std::string_view utf8);
std::string encodeUtf8(std::u16string_view text);
std::u16string nfcOf(std::u16string_view text);
int64_t graphemeCountOf(std::u16string_view text);
// True when a grapheme cluster starts at the code-unit offset (or the offset
// is the end of the text).
bool graphemeBoundary(std::u16string_view text, int32_t offset);
// The code-unit offset where the grapheme cluster after (or before) offset
// ends (or starts); offset itself must be a boundary.
int32_t nextGrapheme(std::u16string_view text, int32_t offset);
int32_t previousGrapheme(std::u16string_view text, int32_t offset);

}  // namespace voxtrail
