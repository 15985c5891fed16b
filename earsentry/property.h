// Reads of audio object properties. Every property earsentry uses lives in
// the global scope on the main element, so only the selector varies; every
// failure becomes an absent value or an empty list, and no status code leaves
// this module.
#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>
#include <vector>

#include "earsentry/platform.h"

namespace earsentry {

// Packs four ASCII characters big-endian, the first one in the top byte.
constexpr uint32_t fourCharCode(const char (&code)[5]) {
    return (uint32_t{static_cast<unsigned char>(code[0])} << 24) |
           (uint32_t{static_cast<unsigned char>(code[1])} << 16) |
           (uint32_t{static_cast<unsigned char>(code[2])} << 8) |
           uint32_t{static_cast<unsigned char>(code[3])};
}

inline constexpr AudioObjectId UNKNOWN_OBJECT = 0;
inline constexpr AudioObjectId SYSTEM_OBJECT = 1;

inline constexpr uint32_t SCOPE_GLOBAL = fourCharCode("glob");
inline constexpr uint32_t ELEMENT_MAIN = 0;

// On the system object: the default input device's object id, 0 when there is none.
inline constexpr uint32_t SELECTOR_DEFAULT_INPUT = fourCharCode("dIn ");
// On a device: 1 while any client runs it.
inline constexpr uint32_t SELECTOR_DEVICE_RUNNING = fourCharCode("gone");
// On the system object: one object id per client process.
inline constexpr uint32_t SELECTOR_PROCESS_OBJECTS = fourCharCode("prs#");
// On a process object: 1 while the process runs audio input.
inline constexpr uint32_t SELECTOR_PROCESS_RUNNING_INPUT = fourCharCode("piri");
// On a process object: its process id, signed.
inline constexpr uint32_t SELECTOR_PROCESS_PID = fourCharCode("ppid");

constexpr PropertyAddress globalAddress(uint32_t selector) {
    return PropertyAddress{selector, SCOPE_GLOBAL, ELEMENT_MAIN};
}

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
