// What the whole process shares below its entry point: the sources that must
// live as long as the process, and the strict reading of the numbers on its
// command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "voxtrail/system/system.h"

namespace voxtrail {

// Every source that must stay alive until the process exits. Sources are
// never cancelled, so holding them here is all their upkeep.
extern std::vector<Source> retained;

// A strict signed 64-bit decimal: an optional single sign and one or more
// digits, nothing else; absent otherwise.
std::optional<int64_t> parseDecimal(std::string_view text);

}  // namespace voxtrail
