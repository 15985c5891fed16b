// Log lines that never wait for standard error: a host that leaves standard
// error an unread pipe must never stop the JSON lines on standard output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace voxtrail {

inline constexpr std::string_view LOG_PREFIX = "[voxtrail] ";

// What standard error has not taken yet, kept by whoever writes to it.
struct ErrorLines {
    // The rest of a line that standard error took only in part: it goes out
    // before anything else, so that no line is ever cut in two.
    std::string unfinished;
    // Lines dropped since the last one that got through.
    int64_t dropped = 0;
};

// Hands bytes on without waiting and answers how many were taken: all of
// them, some, or none (each backend has its own, for its platform).
using WriteNow = std::function<size_t(std::string_view)>;

// Passes one line, ending in a line feed, through `writeNow`. A line that
// cannot be started at once, because standard error takes nothing now or
// has not yet taken the rest of an earlier line, is dropped; the next line
// that gets through is preceded, in the same write, by
// "[voxtrail] <n> log lines dropped".
void passLine(ErrorLines& lines, std::string_view line, const WriteNow& writeNow);

// Tries once more to finish a line taken in part, without waiting.
void finishLine(ErrorLines& lines, const WriteNow& writeNow);

}  // namespace voxtrail
