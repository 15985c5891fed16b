#include "voxtrail/system/decimal.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace voxtrail {
namespace {

// Seventeen significant digits tell every double apart.
constexpr int MAX_DIGITS = 17;
// Below this every integer is a double of its own.
constexpr double INTEGRAL_EXACT = 9007199254740992.0;

// A positive finite value as digits d1 d2 ... dn meaning d1.d2...dn x 10^exponent.
struct Digits {
    std::string digits;
    int exponent = 0;
};

// The value with `count` significant digits, correctly rounded by printf.
Digits roundedDigits(double magnitude, int count) {
    char text[40];
    std::snprintf(text, sizeof text, "%.*e", count - 1, magnitude);
    std::string_view all(text);
    const size_t mark = all.find('e');
    Digits result;
    for (char c : all.substr(0, mark))
        if (c != '.') result.digits += c;
    result.exponent = std::atoi(text + mark + 1);
    return result;
}

double valueOf(const Digits& d) {
    std::string text = d.digits;
    text += 'e';
    text += std::to_string(d.exponent - static_cast<int>(d.digits.size()) + 1);
    return std::strtod(text.c_str(), nullptr);
}

// The next decimal of as many digits away from the value, upwards or
// downwards, carrying into the exponent where the digits run over or out.
Digits neighbour(Digits d, bool upwards) {
    std::string& s = d.digits;
    size_t i = s.size();
    if (upwards) {
        while (i > 0 && s[i - 1] == '9') s[--i] = '0';
        if (i == 0) {
            s.insert(s.begin(), '1');
            s.pop_back();
            ++d.exponent;
        } else {
            ++s[i - 1];
        }
    } else {
        while (i > 0 && s[i - 1] == '0') s[--i] = '9';
        if (i > 0) --s[i - 1];
        if (s[0] == '0') {
            // 1000 less one unit is 0999, which as many digits is 9999 one
            // power of ten lower.
            s.erase(s.begin());
            s.push_back('9');
            --d.exponent;
        }
    }
    return d;
}

// The decimal of `count` digits that reads back as the value, if one does.
// The nearest one is tried first; where the nearest falls just outside the
// values that read back (which is narrower on one side at a power of two),
// its neighbour on the other side of the value may still fall inside.
bool digitsThatReadBack(double magnitude, int count, Digits& out) {
    Digits nearest = roundedDigits(magnitude, count);
    const double back = valueOf(nearest);
    if (back == magnitude) {
        out = nearest;
        return true;
    }
    Digits other = neighbour(nearest, back < magnitude);
    if (valueOf(other) == magnitude) {
        out = other;
        return true;
    }
    return false;
}

// The fewest significant digits that read back as the value. If some number
// of digits reads back, so does every larger number, so a binary search finds
// the fewest; the most digits always read back.
Digits shortestDigits(double magnitude) {
    if (magnitude == 0) return Digits{"0", 0};
    if (magnitude < INTEGRAL_EXACT && magnitude == std::trunc(magnitude)) {
        // Any shorter decimal at or above one is another integer, and exact
        // integers read back as themselves: the digits are the integer's own.
        Digits whole;
        whole.digits = std::to_string(static_cast<int64_t>(magnitude));
        whole.exponent = static_cast<int>(whole.digits.size()) - 1;
        while (whole.digits.size() > 1 && whole.digits.back() == '0') whole.digits.pop_back();
        return whole;
    }
    int low = 1;
    int high = MAX_DIGITS;
    Digits best = roundedDigits(magnitude, MAX_DIGITS);
    while (low < high) {
        const int middle = (low + high) / 2;
        Digits found;
        if (digitsThatReadBack(magnitude, middle, found)) {
            best = found;
            high = middle;
        } else {
            low = middle + 1;
        }
    }
    while (best.digits.size() > 1 && best.digits.back() == '0') best.digits.pop_back();
    return best;
}

// Plain decimal notation of a finite magnitude.
std::string fixedText(double magnitude) {
    if (magnitude == std::trunc(magnitude)) {
        // Every digit of an integral double is exact, and written in full it
        // reads back however long it is; the shortest text is then the value
        // itself rather than the shortest digits padded with zeros.
        char text[320];
        std::snprintf(text, sizeof text, "%.0f", magnitude);
        return text;
    }
    const Digits d = shortestDigits(magnitude);
    if (d.exponent < 0)
        return "0." + std::string(static_cast<size_t>(-d.exponent - 1), '0') + d.digits;
    // Below the range of integral doubles every integer is exact, so the
    // digits of a value with a fraction always run past its units digit.
    const size_t whole = static_cast<size_t>(d.exponent) + 1;
    return d.digits.substr(0, whole) + "." + d.digits.substr(whole);
}

std::string exponentText(double magnitude) {
    const Digits d = shortestDigits(magnitude);
    std::string text(1, d.digits[0]);
    if (d.digits.size() > 1) text += "." + d.digits.substr(1);
    char exponent[16];
    std::snprintf(exponent, sizeof exponent, "e%c%02d", d.exponent < 0 ? '-' : '+',
                  std::abs(d.exponent));
    return text + exponent;
}

std::string nonFinite(double value) {
    if (std::isnan(value)) return std::signbit(value) ? "-nan" : "nan";
    return value < 0 ? "-inf" : "inf";
}

}  // namespace

std::string shortestDecimal(double value) {
    if (!std::isfinite(value)) return nonFinite(value);
    return (std::signbit(value) ? "-" : "") + fixedText(std::fabs(value));
}

std::string shortestNumber(double value) {
    if (!std::isfinite(value)) return nonFinite(value);
    std::string fixed = fixedText(std::fabs(value));
    std::string exponent = exponentText(std::fabs(value));
    return (std::signbit(value) ? "-" : "") + (exponent.size() < fixed.size() ? exponent : fixed);
}

}  // namespace voxtrail
