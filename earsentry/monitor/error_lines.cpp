#include "earsentry/monitor/error_lines.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace earsentry {
namespace {

constexpr std::string_view DROPPED_PREFIX = "[earsentry] ";
// A library's text without a line feed is handed on once it is this long.
constexpr size_t LONGEST_LINE = 4096;

// The real standard error, the pipe that stands in for it, and the text of
// the line being read from that pipe. Touched only on the guard's queue.
struct Guard {
    int target = -1;
    int pipe = -1;
    std::string line;
    ErrorLines lines;
};

Guard& guard() {
    static Guard g;
    return g;
}

void drain() {
    Guard& g = guard();
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(g.pipe, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        g.line.append(buffer, static_cast<size_t>(n));
    }
    const WriteNow writeTarget = [](std::string_view bytes) {
        return writeWithoutWaiting(guard().target, bytes);
    };
    size_t start = 0;
    for (size_t end; (end = g.line.find('\n', start)) != std::string::npos; start = end + 1)
        passLine(g.lines, std::string_view(g.line).substr(start, end - start + 1), writeTarget);
    g.line.erase(0, start);
    if (g.line.size() >= LONGEST_LINE) {
        passLine(g.lines, g.line + '\n', writeTarget);
        g.line.clear();
    }
}

}  // namespace

void passLine(ErrorLines& lines, std::string_view line, const WriteNow& writeNow) {
    if (!lines.unfinished.empty()) lines.unfinished.erase(0, writeNow(lines.unfinished));
    if (!lines.unfinished.empty()) {
        ++lines.dropped;
        return;
    }
    std::string bytes;
    if (lines.dropped > 0) {
        bytes.append(DROPPED_PREFIX);
        bytes += std::to_string(lines.dropped) + " log lines dropped\n";
    }
    bytes.append(line);
    const size_t taken = writeNow(bytes);
    if (taken == 0) {
        ++lines.dropped;
        return;
    }
    lines.dropped = 0;
    lines.unfinished = bytes.substr(taken);
}

void guardStandardError(const Queue& queue) {
    Guard& g = guard();
    if (g.pipe >= 0) return;
    const int target = descriptorForWriting(STDERR_FILENO);
    if (target < 0) return;
    int ends[2];
    if (pipe(ends) != 0) {
        close(target);
        return;
    }
    // Neither end blocks: a library that writes more than the pipe holds
    // before the next drain loses the rest instead of stopping the program.
    for (const int end : ends) {
        fcntl(end, F_SETFL, fcntl(end, F_GETFL) | O_NONBLOCK);
        fcntl(end, F_SETFD, FD_CLOEXEC);
    }
    if (dup2(ends[1], STDERR_FILENO) < 0) {
        close(target);
        close(ends[0]);
        close(ends[1]);
        return;
    }
    close(ends[1]);
    g.target = target;
    g.pipe = ends[0];
    sourceResume(readSource(queue, g.pipe, drain));
}

}  // namespace earsentry
