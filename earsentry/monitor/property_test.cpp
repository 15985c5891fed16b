#include "earsentry/monitor/property.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "earsentry/platform/fake/platform_fake.h"

namespace earsentry {
namespace {

static_assert(fourCharCode("dIn ") == 0x64496E20);
static_assert(SCOPE_GLOBAL == 0x676C6F62);
static_assert(SELECTOR_DEVICE_RUNNING == 0x676F6E65);
static_assert(SELECTOR_PROCESS_OBJECTS == 0x70727323);
static_assert(SELECTOR_PROCESS_RUNNING_INPUT == 0x70697269);
static_assert(SELECTOR_PROCESS_PID == 0x70706964);

constexpr AudioObjectId OBJECT = 7;
constexpr uint32_t SELECTOR = SELECTOR_PROCESS_OBJECTS;

struct ArrayCase {
    const char* name;
    std::vector<uint8_t> bytes;
    OsStatus sizeStatus;
    OsStatus readStatus;
    std::optional<uint32_t> bytesAtRead;
    std::vector<uint32_t> expected;
    std::vector<uint32_t> readSizes;  // the buffer size of every read made
};

std::vector<uint8_t> le(std::vector<uint32_t> values) {
    std::vector<uint8_t> bytes;
    for (uint32_t v : values) {
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(uint8_t(v >> shift));
    }
    return bytes;
}

TEST(ReadArrayProperty, Cases) {
    const ArrayCase cases[] = {
        {"three elements", le({5, 9, 4}), NO_ERR, NO_ERR, {}, {5, 9, 4}, {12}},
        {"size query fails", le({5}), STATUS_FAILED, NO_ERR, {}, {}, {}},
        {"size 0 makes no read", {}, NO_ERR, NO_ERR, {}, {}, {}},
        {"size below one element makes no read", {1, 2, 3}, NO_ERR, NO_ERR, {}, {}, {}},
        {"six bytes read as one element", {8, 0, 0, 0, 0xAA, 0xBB}, NO_ERR, NO_ERR, {}, {8}, {4}},
        {"read fails after the size query", le({5, 9}), NO_ERR, STATUS_FAILED, {}, {}, {8}},
        {"shrunk list keeps zero tails", le({5, 9, 4}), NO_ERR, NO_ERR, 4, {5, 0, 0}, {12}},
        {"shrunk to nothing", le({5, 9}), NO_ERR, NO_ERR, 0, {0, 0}, {8}},
    };
    for (const ArrayCase& c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        fake::Property& p = fake::property(OBJECT, SELECTOR);
        p.bytes = c.bytes;
        p.sizeStatus = c.sizeStatus;
        p.readStatus = c.readStatus;
        p.bytesAtRead = c.bytesAtRead;
        EXPECT_EQ(readArrayProperty(OBJECT, SELECTOR), c.expected);
        std::vector<uint32_t> readSizes;
        for (const fake::Read& r : fake::state().reads) readSizes.push_back(r.bufferSize);
        EXPECT_EQ(readSizes, c.readSizes);
    }
}

TEST(ReadArrayProperty, UnknownObjectIsEmpty) {
    fake::reset();
    EXPECT_TRUE(readArrayProperty(UNKNOWN_OBJECT, SELECTOR).empty());
}

TEST(ReadProperty, ValuesAndFailures) {
    fake::reset();
    fake::setU32(OBJECT, SELECTOR_PROCESS_RUNNING_INPUT, 0xFFFFFFFEu);
    fake::setI32(OBJECT, SELECTOR_PROCESS_PID, -12);
    fake::property(OBJECT, SELECTOR_DEVICE_RUNNING).readStatus = STATUS_FAILED;

    EXPECT_EQ(readProperty<uint32_t>(OBJECT, SELECTOR_PROCESS_RUNNING_INPUT), 0xFFFFFFFEu);
    EXPECT_EQ(readProperty<int32_t>(OBJECT, SELECTOR_PROCESS_PID), -12);
    EXPECT_EQ(readProperty<uint32_t>(OBJECT, SELECTOR_DEVICE_RUNNING), std::nullopt);
    EXPECT_EQ(readProperty<uint32_t>(UNKNOWN_OBJECT, SELECTOR_DEFAULT_INPUT), std::nullopt);
    for (const fake::Read& r : fake::state().reads) EXPECT_EQ(r.bufferSize, 4u);
}

}  // namespace
}  // namespace earsentry
