// How ax_macos.mm turns the Core Foundation objects that the Accessibility
// interface hands out into AxValue. The conversion is written against a few
// primitive reads, one platform call each, so that it needs no Apple header:
// ax_macos.mm defines the primitives over Core Foundation, and the unit test
// defines them over an in-memory stand-in, which lets the conversion be
// compiled and tested on every machine.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "voxtrail/accessibility/ax.h"

namespace voxtrail::cf {

// A borrowed CFTypeRef: the conversion never releases what it is given.
using Ref = const void*;

// The kind of an object, by its CFGetTypeID. Booleans have a type of their
// own and are never taken for numbers.
enum class Kind { string, number, boolean, array, element, axValue, other };

// AXValueType codes of the accessibility values the seam tells apart.
inline constexpr uint32_t AX_VALUE_POINT = 1;
inline constexpr uint32_t AX_VALUE_SIZE = 2;
inline constexpr uint32_t AX_VALUE_RANGE = 4;
inline constexpr uint32_t AX_VALUE_ERROR = 5;

// The primitives.
Kind kind(Ref object);
// The UTF-16 code units of a string, unpaired surrogates included.
std::u16string stringUtf16(Ref string);
// NSNumber's description of a number, as UTF-8.
std::string numberDescription(Ref number);
bool booleanValue(Ref boolean);
int64_t arrayCount(Ref array);
Ref arrayAt(Ref array, int64_t index);
// A new handle that holds its own retain of the element.
Element retainElement(Ref element);
uint32_t axValueType(Ref value);
// Each starts from zeros and does not look at whether the value held that kind.
AxPoint axValuePoint(Ref value);
AxSize axValueSize(Ref value);
AxRange axValueRange(Ref value);
int32_t axValueError(Ref value);

// UTF-8 of UTF-16 code units; an unpaired surrogate becomes U+FFFD, as when a
// Foundation string is bridged to a UTF-8 text.
inline std::string utf8FromUtf16(std::u16string_view units) {
    std::string out;
    out.reserve(units.size());
    for (size_t i = 0; i < units.size(); ++i) {
        uint32_t c = units[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

inline AxValue axValueFromCf(Ref object) {
    if (object == nullptr) return AxValue{AxOther{}};
    switch (kind(object)) {
        case Kind::string:
            return AxValue{utf8FromUtf16(stringUtf16(object))};
        case Kind::number:
            // The text of a number is the platform's own description of it,
            // so it is taken as that text rather than as a value to convert.
            return AxValue{AxNumberText{numberDescription(object)}};
        case Kind::boolean:
            return AxValue{booleanValue(object)};
        case Kind::array: {
            AxList list;
            int64_t count = arrayCount(object);
            list.reserve(static_cast<size_t>(count));
            for (int64_t i = 0; i < count; ++i) list.push_back(axValueFromCf(arrayAt(object, i)));
            return AxValue{std::move(list)};
        }
        case Kind::element:
            return AxValue{retainElement(object)};
        case Kind::axValue:
            switch (axValueType(object)) {
                case AX_VALUE_POINT:
                    return AxValue{axValuePoint(object)};
                case AX_VALUE_SIZE:
                    return AxValue{axValueSize(object)};
                case AX_VALUE_RANGE:
                    return AxValue{axValueRange(object)};
                case AX_VALUE_ERROR:
                    return AxValue{AxErrorValue{axValueError(object)}};
                default:
                    return AxValue{AxOther{}};
            }
        case Kind::other:
            break;
    }
    return AxValue{AxOther{}};
}

}  // namespace voxtrail::cf
