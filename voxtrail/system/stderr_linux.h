// Routing of what libraries write to standard error, for the Linux backends.
#pragma once

#include <cstddef>
#include <string_view>

namespace voxtrail {

// From the first call on, GLib's log, print and printerr output, and
// whatever a library writes straight to the standard error descriptor,
// reach standard error only as "[voxtrail] " lines. Called before the first
// use of a library that may write there; later calls do nothing.
void routeForeignOutput();

// From now on, a library's line that starts with `prefix` is dropped: for a
// message that says only what the caller already copes with.
void quietForeignLines(std::string_view prefix);

// Writes to `fd` without waiting, leaving the flags of its open file
// description alone (it is the host's, shared): a socket is sent to with the
// call's own don't-wait flag; a pipe, a terminal or another device gets at
// most PIPE_BUF bytes at a time, and only while it reports room for them; a
// regular file is written as usual. Answers the bytes taken; a descriptor
// that fails or whose reader has gone takes none, and raises no signal.
size_t writeWithoutWaiting(int fd, std::string_view bytes);

// A descriptor of what `fd` is now, for writeWithoutWaiting: for a pipe, an
// open file description of its own that does not block, so that no other
// writer can fill the pipe between the check for room and the write; else a
// duplicate. -1 when neither can be had.
int descriptorForWriting(int fd);

}  // namespace voxtrail
