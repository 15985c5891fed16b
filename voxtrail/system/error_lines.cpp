#include "voxtrail/system/error_lines.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

namespace voxtrail {
namespace {

#ifdef MSG_NOSIGNAL
constexpr int SEND_FLAGS = MSG_DONTWAIT | MSG_NOSIGNAL;
#else
constexpr int SEND_FLAGS = MSG_DONTWAIT;
#endif

// Room for a write that a blocking descriptor takes without waiting: with
// PIPE_BUF free, a write of at most PIPE_BUF bytes goes through whole.
bool hasRoom(int fd) {
    pollfd ready = {fd, POLLOUT, 0};
    int n;
    do n = poll(&ready, 1, 0);
    while (n < 0 && errno == EINTR);
    return n == 1 && (ready.revents & POLLOUT) && !(ready.revents & (POLLERR | POLLHUP | POLLNVAL));
}

}  // namespace

size_t writeWithoutWaiting(int fd, std::string_view bytes) {
    struct stat status = {};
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
