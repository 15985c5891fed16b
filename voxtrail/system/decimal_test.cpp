#include "voxtrail/system/decimal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace voxtrail {
namespace {

constexpr double INFINITE = std::numeric_limits<double>::infinity();

// The texts the C++ library's shortest writer gives: plain
// (std::chars_format::fixed) and either form, whichever is shorter.
TEST(Decimal, WritesTheShortestTextInEachForm) {
    struct Case {
        double value;
        const char* decimal;
        const char* number;
    };
    const Case cases[] = {
        {0.0, "0", "0"},
        {-0.0, "-0", "-0"},
        {1.0, "1", "1"},
        {3.0, "3", "3"},
        {800.0, "800", "800"},
        {-0.5, "-0.5", "-0.5"},
        {-2.25, "-2.25", "-2.25"},
        {0.1, "0.1", "0.1"},
        {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
        {1.0 / 3, "0.3333333333333333", "0.3333333333333333"},
        // Where the exponent form is shorter, and where both are as long.
        {1000.0, "1000", "1000"},
        {100000.0, "100000", "1e+05"},
        {123456.0, "123456", "123456"},
        {-2.5e-8, "-0.000000025", "-2.5e-08"},
        {0.001, "0.001", "0.001"},
        {0.0001, "0.0001", "1e-04"},
        {0.00001, "0.00001", "1e-05"},
        {1e21, "1000000000000000000000", "1e+21"},
        {1e300, nullptr, "1e+300"},
        // Integral doubles beyond the exact integers are written in full.
        {1e23, "99999999999999991611392", "1e+23"},
        {9007199254740993.0, "9007199254740992", "9007199254740992"},
        {123456789012345678.0, "123456789012345680", "123456789012345680"},
        // At a power of two the values reading back are fewer below than above,
        // and the nearest decimal of sixteen digits misses them.
        {std::ldexp(1.0, -24), "0.00000005960464477539063", "5.960464477539063e-08"},
        {std::ldexp(1.0, 89), "618970019642690137449562112", "6.189700196426902e+26"},
        {std::ldexp(1.0, -1017), nullptr, "7.120236347223045e-307"},
        // Digits that round up into the next power of ten.
        {9.999999999999999e22, "99999999999999991611392", "1e+23"},
        {0.09999999999999999, "0.09999999999999999", "0.09999999999999999"},
        {std::numeric_limits<double>::max(), nullptr, "1.7976931348623157e+308"},
        {std::numeric_limits<double>::min(), nullptr, "2.2250738585072014e-308"},
        {std::numeric_limits<double>::denorm_min(), nullptr, "5e-324"},
        {INFINITE, "inf", "inf"},
        {-INFINITE, "-inf", "-inf"},
    };
    for (const Case& c : cases) {
        if (c.decimal) {
            EXPECT_EQ(shortestDecimal(c.value), c.decimal) << c.number;
        }
        EXPECT_EQ(shortestNumber(c.value), c.number);
    }
}

TEST(Decimal, LongPlainTextsAreWrittenInFull) {
    const std::string largest = shortestDecimal(std::numeric_limits<double>::max());
    EXPECT_EQ(largest.size(), 309u);
    EXPECT_EQ(largest.substr(0, 17), "17976931348623157");
    const std::string smallest = shortestDecimal(std::numeric_limits<double>::denorm_min());
    EXPECT_EQ(smallest, "0." + std::string(323, '0') + "5");
}

TEST(Decimal, EveryTextReadsBackAsTheValue) {
    std::mt19937_64 bits(11);
    for (int i = 0; i < 3000; ++i) {
        const uint64_t pattern = bits();
        double value = 0;
        std::memcpy(&value, &pattern, sizeof value);
        if (!std::isfinite(value)) continue;
        const std::string number = shortestNumber(value);
        const std::string decimal = shortestDecimal(value);
        ASSERT_EQ(std::strtod(number.c_str(), nullptr), value) << number;
        ASSERT_EQ(std::strtod(decimal.c_str(), nullptr), value) << decimal;
        ASSERT_EQ(decimal.find('e'), std::string::npos) << decimal;
        ASSERT_LE(number.size(), decimal.size()) << number;
    }
}

}  // namespace
}  // namespace voxtrail
