#include "voxtrail/system/parent_watch.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "voxtrail/system/output.h"
#include "voxtrail/system/process.h"

namespace voxtrail {
namespace {

// A stream socket connected to a peer: what Node's and libuv's hosts give a
// child for a piped standard input. A listening socket has no peer, and a
// datagram socket has no end.
bool isConnectedStream(int fd) {
    int type = 0;
    socklen_t length = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM)
        return false;
    sockaddr_storage peer = {};
    socklen_t peerLength = sizeof peer;
    return getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0;
}

// Whether the end of `fd` says that the host has gone or let go: a pipe's
// end, or the end of a connected stream socket. A terminal, a file, the null
// device and any other socket tell nothing about the host's life.
bool endsWithTheHost(int fd) {
    struct stat status = {};
    if (fstat(fd, &status) != 0) return false;
    switch (status.st_mode & S_IFMT) {
        case S_IFIFO:
            return true;
        case S_IFSOCK:
            return isConnectedStream(fd);
        default:
            return false;
    }
}

}  // namespace

void watchParent(const Queue& queue, int32_t parentPid) {
    // 0 means there is no parent; 1 means the process has already been
    // adopted by the first process of the system, so its parent is gone.
    if (parentPid <= 1) return;
    Source source = processExitSource(queue, parentPid, [] { endProcess(); });
    sourceResume(source);
    retained.push_back(source);
}

void watchInput(const Queue& queue, int fd) {
    if (!endsWithTheHost(fd)) return;
    Source source = readSource(queue, fd, [fd] {
        char byte = 0;
        // The host's bytes are consumed one per event and never looked at;
        // only the end of the input, or any failure to read it, matters.
        if (read(fd, &byte, 1) <= 0) endProcess();
    });
    sourceResume(source);
    retained.push_back(source);
}

void exitWithParent(const Queue& queue) {
    int32_t parent = getppid();
    watchParent(queue, parent);
    // Where the platform watches a process through a descriptor opened by its
    // id, the parent may have exited before the descriptor was opened. The
    // process has then been adopted and its parent id has changed; ending
    // here is what the exit handler would have done.
    if (parent > 1 && getppid() != parent) endProcess();
    watchInput(queue, STDIN_FILENO);
}

}  // namespace voxtrail
