// Sandboxed applications on Linux, as the registry lookup sees them.
//
// A Flatpak application runs in a pid namespace of its own and reaches the
// accessibility bus only through an xdg-dbus-proxy outside its sandbox, so
// the bus names the proxy's process as the owner of every connection the
// sandbox makes. Flatpak puts the application's /.flatpak-info into the
// proxy's root as well, which is how the desktop portals tell which
// application is asking; the sandbox's processes are found from its instance
// data ($XDG_RUNTIME_DIR/.flatpak/<instance>/bwrapinfo.json), or, failing
// that, among the processes of a nested pid namespace (NSpid) that share the
// instance. A Snap application keeps its own process on the bus and is named
// by its control group (snap.<name>.<app>...).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voxtrail {
namespace sandbox {

struct Sandbox {
    // The Flatpak application id or the snap's name.
    std::string appId;
    // The application's own processes on the host, the main one first
    // (inside the sandbox the lowest pid after the sandbox's init); empty
    // when they cannot be found.
    std::vector<int32_t> pids;
};

// The sandbox that the process holding a bus connection belongs to, or
// serves as its proxy; absent for a process in no sandbox.
std::optional<Sandbox> sandboxOf(int32_t pid);

// The readers below take a file's text, so that they can be tested on their
// own.

// The value of `key` in `[group]` of a key file such as /.flatpak-info.
std::optional<std::string> keyFileValue(std::string_view text, std::string_view group,
                                        std::string_view key);
// The "child-pid" member of bubblewrap's information, as in bwrapinfo.json.
std::optional<int32_t> bwrapChildPid(std::string_view json);
// The snap's name in /proc/<pid>/cgroup: a unit "snap.<name>.<app>..." on
// any line.
std::optional<std::string> snapName(std::string_view cgroup);
// The process's ids in each pid namespace from /proc/<pid>/status's NSpid
// line, outermost first; empty without one.
std::vector<int32_t> namespacePids(std::string_view status);

}  // namespace sandbox
}  // namespace voxtrail
