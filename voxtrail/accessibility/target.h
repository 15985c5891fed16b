// The target application: its process id, its prepared application element
// and its windows.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "voxtrail/accessibility/ax.h"
#include "voxtrail/system/output.h"

namespace voxtrail {

inline constexpr float MESSAGING_TIMEOUT_SECONDS = 0.5f;
inline constexpr std::string_view APP_NOT_RUNNING = "app-not-running";
inline constexpr int APP_NOT_RUNNING_STATUS = 3;
inline constexpr std::string_view NOT_TRUSTED = "not-trusted";
inline constexpr int NOT_TRUSTED_STATUS = 2;

// Logs why this process lacks the accessibility permission.
void logUntrusted();
// Ends the process with {"error":"not-trusted"} and status 2, after a log
// line that says why, unless this process holds the accessibility
// permission.
void requireTrust();

// The running application with the bundle identifier: `kept`, found
// earlier, for as long as the registry keeps it (see registryKeeps), else
// the first running one in the registry's order; absent when none runs.
// Asks the registry at most once.
std::optional<AppRef> runningApp(std::string_view bundleId,
                                 const std::optional<AppRef>& kept = std::nullopt);
// A new application element, owned by the caller, with the messaging timeout
// and manual accessibility set; failures of either setting are ignored.
Element appElement(const AppRef& app);
// The first running application with the bundle identifier; ends the
// process with {"error":"app-not-running"} and status 3 when none runs.
// Absent, after a log line that says so, when none was found but the
// registry could not tell (registryUnsure): an application that does not
// answer is not known to be gone.
std::optional<AppRef> resolveTarget(std::string_view bundleId);
// The application element of resolveTarget's application; an empty handle,
// which reads as an application without windows, when that is absent.
Element resolveApp(std::string_view bundleId);
// The line of `voxtrail list` for one application: the names it answers to,
// each only where it is known.
JsonValue listingLine(const AppListing& app);
// The list command: one line per running application, then status 0.
[[noreturn]] void listCommand();

// The element's windows in the order it reports them; empty when the list
// cannot be read or the handle is empty.
std::vector<Element> windows(const Element& element);

}  // namespace voxtrail
