// Routing of what libraries write to standard error, for the Linux backends.
#pragma once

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

}  // namespace voxtrail
