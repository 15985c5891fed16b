#include "voxtrail/system/decimal.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <string_view>

namespace voxtrail {
namespace {

// A finite value as the integer `digits` times ten to the power `exponent`,
// with no leading or trailing zero in `digits` (zero is the one digit "0").
struct Digits {
    bool negative = false;
    std::string digits;
    int exponent = 0;
};

// {fmt}'s plain "{}" writes the shortest digits that read back as the value,
// in whichever form it prefers; only the digits and the place of the point
// are taken from it.
Digits shortestDigits(double value) {
    const std::string text = fmt::format("{}", value);
    std::string_view rest(text);
    Digits d;
    if (!rest.empty() && rest.front() == '-') {
        d.negative = true;
        rest.remove_prefix(1);
    }
    const size_t mark = rest.find('e');
    if (mark != std::string_view::npos) {
        d.exponent = std::atoi(std::string(rest.substr(mark + 1)).c_str());
        rest = rest.substr(0, mark);
    }
    bool afterPoint = false;
    for (const char c : rest) {
        if (c == '.') {
            afterPoint = true;
            continue;
        }
        d.digits += c;
        if (afterPoint) --d.exponent;
    }
    const size_t first = d.digits.find_first_not_of('0');
    if (first == std::string::npos) return Digits{d.negative, "0", 0};
    d.digits.erase(0, first);
    while (d.digits.size() > 1 && d.digits.back() == '0') {
        d.digits.pop_back();
        ++d.exponent;
    }
    return d;
}

std::string notFinite(double value) {
    if (std::isnan(value)) return std::signbit(value) ? "-nan" : "nan";
    return value < 0 ? "-inf" : "inf";
}

std::string plain(double value, const Digits& d) {
    // An integral value is written with every digit it holds, as the C++
    // library's writer does, not only the digits that tell it apart.
    if (std::trunc(value) == value) return fmt::format("{:.0f}", value);
    std::string out = d.negative ? "-" : "";
    const int fraction = -d.exponent;
    const int whole = static_cast<int>(d.digits.size()) - fraction;
    if (whole > 0) {
        out += d.digits.substr(0, whole);
        out += '.';
        out += d.digits.substr(whole);
    } else {
        out += "0.";
        out.append(static_cast<size_t>(-whole), '0');
        out += d.digits;
    }
    return out;
}

// d.ddde+XX, with at least two digits of exponent as printf writes them.
std::string scientific(const Digits& d) {
    std::string out = d.negative ? "-" : "";
    out += d.digits.front();
    if (d.digits.size() > 1) {
        out += '.';
        out += d.digits.substr(1);
    }
    const int exponent = d.exponent + static_cast<int>(d.digits.size()) - 1;
    out += fmt::format("e{}{:02}", exponent < 0 ? '-' : '+', std::abs(exponent));
    return out;
}

}  // namespace

std::string shortestDecimal(double value) {
    if (!std::isfinite(value)) return notFinite(value);
    return plain(value, shortestDigits(value));
}

std::string shortestNumber(double value) {
    if (!std::isfinite(value)) return notFinite(value);
    const Digits d = shortestDigits(value);
    std::string fixed = plain(value, d);
    std::string exponent = scientific(d);
    return exponent.size() < fixed.size() ? exponent : fixed;
}

}  // namespace voxtrail
