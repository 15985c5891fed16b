/*
 * Runs parseDecimal over one table of accepted and refused texts, among them both ends of the
 * int64_t range and the first value past each.
 */
#include "voxtrail/system/process.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace voxtrail {
namespace {

TEST(ParseDecimal, Cases) {
    const struct {
        // The view carries its own length, which lets the last row hold a zero byte: made from the
        // plain literal, it would stop after the 1 and parse as 1.
        std::string_view text;
        std::optional<int64_t> value;
    } cases[] = {
        {"0", 0},
        {"42", 42},
        {"+42", 42},
        {"-42", -42},
        {"007", 7},
        {"-0", 0},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-1", std::nullopt},
        {"--1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1.5", std::nullopt},
        {"1e3", std::nullopt},
        {"0x10", std::nullopt},
        {"12a", std::nullopt},
        {"\xD9\xA3", std::nullopt},  // ARABIC-INDIC DIGIT THREE
        {std::string_view("1\0", 2), std::nullopt},
    };
    for (const auto& c : cases) {
        // Names the row's input in a failure, which would otherwise show only the two values.
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(parseDecimal(c.text), c.value);
    }
}

}  // namespace
}  // namespace voxtrail
