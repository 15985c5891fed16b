#include "voxtrail/system/error_lines.h"

#include <string>

namespace voxtrail {

void finishLine(ErrorLines& lines, const WriteNow& writeNow) {
    if (lines.unfinished.empty()) return;
    lines.unfinished.erase(0, writeNow(lines.unfinished));
}

void passLine(ErrorLines& lines, std::string_view line, const WriteNow& writeNow) {
    finishLine(lines, writeNow);
    if (!lines.unfinished.empty()) {
        ++lines.dropped;
        return;
    }
    std::string bytes;
    if (lines.dropped > 0) {
        bytes.append(LOG_PREFIX);
        bytes += std::to_string(lines.dropped) + " log lines dropped\n";
    }
    bytes.append(line);
    const size_t taken = writeNow(bytes);
    if (taken == 0) {
        ++lines.dropped;
        return;
    }
    // Once any of it is out, the count is on its way and the rest follows.
    lines.dropped = 0;
    lines.unfinished = bytes.substr(taken);
}

}  // namespace voxtrail
