// What earsentry reports: the processes running audio input and whether input
// is active at all, the equality that decides whether a line is due, and the
// JSON text of one report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace earsentry {

struct MicUser {
    int32_t pid = 0;
    std::optional<std::string> bundleId;
    std::optional<std::string> name;

    bool operator==(const MicUser&) const = default;
};

struct Snapshot {
    bool active = false;
    std::vector<MicUser> apps;  // ascending by pid

    bool operator==(const Snapshot&) const = default;
};

// True only when the default input device exists and reports exactly 1 for
// running; every failed read counts as not running.
bool defaultInputIsRunning();

// Every process object running input, named through the application registry
// or the executable's file name, stably sorted by pid. Duplicates stay.
std::vector<MicUser> currentMicUsers();

// Ascending by signed pid; users of one pid keep their order.
void sortByPid(std::vector<MicUser>& users);

// The file name of the process's executable, or absent when its path cannot
// be had.
std::optional<std::string> processName(int32_t pid);

// The apps first; the default input device is asked only when none is listed.
Snapshot currentSnapshot();

// Compact JSON with members in the order active, apps and pid, bundleId, name;
// absent members are left out and "/" is escaped.
std::string snapshotJson(const Snapshot& snapshot);

// The last component of a path, ignoring trailing slashes; "/" for a path of
// slashes alone.
std::string lastPathComponent(std::string_view path);

// Each ill-formed UTF-8 sequence (maximal subpart) becomes U+FFFD.
std::string repairUtf8(std::string_view bytes);
bool isValidUtf8(std::string_view bytes);

}  // namespace earsentry
