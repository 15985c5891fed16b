// Reads of audio object properties. Every property earsentry uses lives in
// the global scope on the main element, so only the selector varies; every
// failure becomes an absent value or an empty list, and no status code leaves
// this module.
#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>
#include <vector>

#include "earsentry/platform/platform.h"

namespace earsentry {

// One four-byte value; the byte count the platform reports back is not examined.
template <typename T>
    requires std::is_same_v<T, uint32_t> || std::is_same_v<T, int32_t>
std::optional<T> readProperty(AudioObjectId object, uint32_t selector) {
    T value{};
    uint32_t size = sizeof value;
    PropertyAddress address = globalAddress(selector);
    if (audioGetPropertyData(object, address, size, &value) != NO_ERR) return std::nullopt;
    return value;
}

// A list of four-byte values, sized by a query made just before the read.
// Elements the read did not fill, because the property shrank in between,
// stay 0; callers treat them like any other id.
std::vector<uint32_t> readArrayProperty(AudioObjectId object, uint32_t selector);

}  // namespace earsentry
