// Applications and the registry (registry_linux.cpp): which application on
// the accessibility bus is the target, whether its connection is still
// there, and its process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "voxtrail/accessibility/atspi/client_linux.h"

namespace voxtrail {
namespace atspi {

// Whether the connection with this unique name is on the accessibility bus.
// The first question about a name asks the bus once and from then on
// listens for its departure, so that the question costs no request at a
// watch tick. When it cannot be told, the connection counts as present.
bool connectionPresent(const std::string& name);
// The process that holds the application's connection, asked of the bus
// once per application.
std::optional<int32_t> processId(Accessible* app);

}  // namespace atspi
}  // namespace voxtrail
