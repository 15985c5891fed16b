#include "earsentry/monitor/property.h"

namespace earsentry {

namespace {
constexpr uint32_t ELEMENT_SIZE = sizeof(uint32_t);
}  // namespace

std::vector<uint32_t> readArrayProperty(AudioObjectId object, uint32_t selector) {
    const PropertyAddress address = globalAddress(selector);
    uint32_t size = 0;
    if (audioGetPropertyDataSize(object, address, size) != NO_ERR) return {};
    // Trailing bytes that do not make a whole element are dropped.
    const uint32_t count = size / ELEMENT_SIZE;
    if (count == 0) return {};
    std::vector<uint32_t> values(count, 0);
    uint32_t ioSize = count * ELEMENT_SIZE;
    if (audioGetPropertyData(object, address, ioSize, values.data()) != NO_ERR) return {};
    return values;
}

}  // namespace earsentry
