// What libraries write to standard error, kept from ever holding up the
// snapshot lines: a host that leaves standard error an unread pipe must
// never stop them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "earsentry/platform/platform.h"

namespace earsentry {

// What standard error has not taken yet.
struct ErrorLines {
    // The rest of a line that standard error took only in part: it goes out
    // before anything else, so that no line is ever cut in two.
    std::string unfinished;
    // Lines dropped since the last one that got through.
    int64_t dropped = 0;
};

// Hands bytes on without waiting and answers how many were taken
// (writeWithoutWaiting of platform.h).
using WriteNow = std::function<size_t(std::string_view)>;

// Passes one line, ending in a line feed, through `writeNow`. A line that
// cannot be started at once, because standard error takes nothing now or
// has not yet taken the rest of an earlier line, is dropped; the next line
// that gets through is preceded, in the same write, by
// "[earsentry] <n> log lines dropped".
void passLine(ErrorLines& lines, std::string_view line, const WriteNow& writeNow);

// From now on, whatever the process writes to its standard error descriptor
// goes into a pipe of its own that never blocks, and is handed on to the
// real standard error line by line on `queue`, each line with passLine.
// Called once, by the program, before the audio system is first used.
void guardStandardError(const Queue& queue);

}  // namespace earsentry
