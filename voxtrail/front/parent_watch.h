#pragma once

#include "voxtrail/front/system.h"

namespace voxtrail {

// Ends the process with status 0, writing nothing, when the parent process
// exits or when a standard input that is a pipe reaches its end or fails.
// Both handlers run on `queue`.
void exitWithParent(const Queue& queue);

}  // namespace voxtrail
