// Writes to standard error that never wait, for the guard of what libraries
// write there (error_lines.h).
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>

#include "earsentry/platform/platform.h"

namespace earsentry {
namespace {

// With PIPE_BUF free, a write of at most PIPE_BUF bytes goes through whole.
bool hasRoom(int fd) {
    pollfd ready = {fd, POLLOUT, 0};
    int n;
    do n = poll(&ready, 1, 0);
    while (n < 0 && errno == EINTR);
    return n == 1 && (ready.revents & POLLOUT) && !(ready.revents & (POLLERR | POLLHUP | POLLNVAL));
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
            n = send(fd, rest.data(), rest.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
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

int descriptorForWriting(int fd) {
    struct stat status {};
    if (fstat(fd, &status) == 0 && (status.st_mode & S_IFMT) == S_IFIFO) {
        // Opening a pipe by its name in /proc makes a new open file
        // description of that same pipe, with flags of its own.
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        const int own = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (own >= 0) return own;
    }
    return fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

}  // namespace earsentry
