// The text rules that turn on-screen labels such as "Alice is speaking" into
// names. Lengths count user-perceived characters (extended grapheme
// clusters); lower-casing is the Unicode default mapping without locale.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace voxtrail {

inline constexpr std::array<std::string_view, 4> SPEAKING_MARKERS = {
    "is speaking", "speaking", "is talking", "talking now"};
inline constexpr int MAX_NAME_LENGTH = 80;
// Stripped from both ends of a name; carriage return, no-break space and other
// white space stay.
inline constexpr std::array<char32_t, 15> NAME_TRIM_CHARACTERS = {
    U' ', U',', U'.', U';', U':', U'-', U'\u2013', U'\u2014',
    U'(', U')', U'[', U']', U'|', U'\n', U'\t'};

// True when the text, lower-cased, contains one of the speaking markers.
bool containsMarker(std::string_view text);
// The name left once each marker's first occurrence and the surrounding
// punctuation are taken away; absent when nothing usable remains.
std::optional<std::string> nameBesideMarker(std::string_view text);
// True when the text could be a participant's name on its own.
bool nameLike(std::string_view text);

}  // namespace voxtrail
