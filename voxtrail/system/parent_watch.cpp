#include "voxtrail/system/parent_watch.h"

#include <sys/stat.h>
#include <unistd.h>

#include "voxtrail/system/output.h"
#include "voxtrail/system/process.h"

namespace voxtrail {

void watchParent(const Queue& queue, int32_t parentPid) {
    // 0 means there is no parent; 1 means the process has already been
    // adopted by the first process of the system, so its parent is gone.
    if (parentPid <= 1) return;
    Source source = processExitSource(queue, parentPid, [] { endProcess(); });
    sourceResume(source);
    retained.push_back(source);
}

void watchInput(const Queue& queue, int fd) {
    struct stat status = {};
    if (fstat(fd, &status) != 0) return;
    // Only a pipe ends when the host goes away; a terminal, a file, the null
    // device or a socket tells nothing about the host's life.
    if ((status.st_mode & S_IFMT) != S_IFIFO) return;
    Source source = readSource(queue, fd, [fd] {
        char byte = 0;
        // The host's bytes are consumed one per event and never looked at;
        // only the end of the pipe, or any failure to read it, matters.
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
