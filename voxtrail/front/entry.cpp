#include "voxtrail/front/entry.h"

#include <charconv>
#include <cstdlib>

#include "voxtrail/accessibility/ax.h"
#include "voxtrail/accessibility/dump.h"
#include "voxtrail/detection/watch.h"
#include "voxtrail/front/output.h"

namespace voxtrail {

std::vector<std::string> args;
std::vector<Source> retained;

namespace {

constexpr int STATUS_USAGE = 64;
constexpr int STATUS_NOT_TRUSTED = 2;

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<int64_t> parseDecimal(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-'))
        digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (const char c : digits) {
        if (!isAsciiDigit(c)) return std::nullopt;
    }
    // from_chars takes a minus sign but not a plus sign, so a plus sign is
    // dropped before the conversion.
    const std::string_view number = text.front() == '+' ? digits : text;
    int64_t value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error != std::errc{} || end != number.data() + number.size()) return std::nullopt;
    return value;
}

void requireTrust() {
    if (!axIsProcessTrusted()) fail("not-trusted", STATUS_NOT_TRUSTED);
}

int runVoxtrail(int argc, char** argv) {
    retained.clear();
    args.assign(argv, argv + argc);

    if (args.size() < 2) {
        log(USAGE);
        std::exit(STATUS_USAGE);
    }
    const std::string& mode = args[1];
    if (mode == "trust") {
        emit(JsonValue{{"trusted", axIsProcessTrusted()}});
        return 0;
    }
    if (mode == "prompt") {
        emit(JsonValue{{"trusted", axIsProcessTrustedWithPrompt()}});
        return 0;
    }
    if (mode == "dump" || mode == "watch") {
        // The bundle identifier is checked first so that a caller learns of
        // its own mistake even on a machine without the permission.
        if (args.size() < 3) fail("missing-bundle-id", STATUS_USAGE);
        requireTrust();
        if (mode == "dump") dumpCommand(args);
        watchCommand(args);
    }
    log("unknown mode " + mode);
    std::exit(STATUS_USAGE);
}

}  // namespace voxtrail
