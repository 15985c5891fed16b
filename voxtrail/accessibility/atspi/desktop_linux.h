// The desktop entry id of an application on Linux, the id that GNOME and
// KDE know an application by and that earsentry reports as its bundleId
// (see desktop_linux.cpp for the rule).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voxtrail {
namespace desktop {

struct DesktopApp {
    std::string id;
    std::optional<std::string> name;
};

// The application's own process: the topmost ancestor of `pid` that runs
// the same executable as the same user; `pid` itself when none does.
int32_t applicationProcess(const std::string& procRoot, int32_t pid);
// The desktop entry of the application whose own process is `pid`, for a
// process in no sandbox.
std::optional<DesktopApp> desktopApp(const std::string& procRoot, int32_t pid);
// The application ids that a /proc/<pid>/cgroup text's systemd unit may
// name, the likeliest first.
std::vector<std::string> unitApplicationIds(std::string_view cgroup);
// Whether an executable's file name is an interpreter's (python3.11, perl,
// java, node, ...), which names no one application.
bool isInterpreter(std::string_view fileName);

}  // namespace desktop
}  // namespace voxtrail
