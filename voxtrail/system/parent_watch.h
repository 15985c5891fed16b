#pragma once

#include <cstdint>

#include "voxtrail/system/system.h"

namespace voxtrail {

// Ends the process with status 0, writing nothing more (endProcess), when
// the parent process exits or when a standard input that is a pipe or a
// connected stream socket reaches its end or fails. Both handlers run on `queue`, which must be a queue of
// their own: the end must not wait for a tick that a hung application holds.
// Their sources go to `retained`.
void exitWithParent(const Queue& queue);

// The two halves of exitWithParent, apart so that every parent id and every
// kind of descriptor can be tried. A parent id of 0 or 1 gets no watch; a
// descriptor that is neither a pipe nor a connected stream socket gets no watch.
void watchParent(const Queue& queue, int32_t parentPid);
void watchInput(const Queue& queue, int fd);

}  // namespace voxtrail
