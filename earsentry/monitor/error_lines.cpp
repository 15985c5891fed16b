#include "earsentry/monitor/error_lines.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace earsentry {
namespace {

constexpr std::string_view DROPPED_PREFIX = "[earsentry] ";
// A library's text without a line feed is handed on once it is this long.
constexpr size_t LONGEST_LINE = 4096;

#ifdef MSG_NOSIGNAL
constexpr int SEND_FLAGS = MSG_DONTWAIT | MSG_NOSIGNAL;
#else
constexpr int SEND_FLAGS = MSG_DONTWAIT;
#endif

// With PIPE_BUF free, a write of at most PIPE_BUF bytes goes through whole.
bool hasRoom(int fd) {
    pollfd ready = {fd, POLLOUT, 0};
    int n;
    do n = poll(&ready, 1, 0);
    while (n < 0 && errno == EINTR);
    return n == 1 && (ready.revents & POLLOUT) && !(ready.revents & (POLLERR | POLLHUP | POLLNVAL));
}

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

size_t writeWithoutWaiting(int fd, std::string_view bytes) {
    struct stat status {};
    if (fstat(fd, &status) != 0) return 0;
    const auto type = status.st_mode & S_IFMT;
    size_t taken = 0;
    while (taken < bytes.size()) {
        const std::string_view rest = bytes.substr(taken);
        ssize_t n;
        if (type == S_IFSOCK) {
            n = send(fd, rest.data(), rest.size(), SEND_FLAGS);
        } else if (type == S_IFREG) {
            n = write(fd, rest.data(), rest.size());
        } else {
            if (!hasRoom(fd)) break;
            n = write(fd, rest.data(), std::min<size_t>(rest.size(), PIPE_BUF));
        }
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        taken += static_cast<size_t>(n);
    }
    return taken;
}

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
    const int target = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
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
