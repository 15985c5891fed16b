// Which sandbox an application runs in and its host process, from the
// files of /proc and of its sandbox (sandbox_linux.h says how).
#include "voxtrail/accessibility/atspi/sandbox_linux.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <utility>

namespace voxtrail {
namespace sandbox {
namespace {

constexpr std::string_view FLATPAK_INFO = "/.flatpak-info";
// The dot belongs to the prefix, so that a unit such as snapshot.scope does not pass for a snap.
constexpr std::string_view SNAP_PREFIX = "snap.";

std::string procPath(int32_t pid, std::string_view rest) {
    return "/proc/" + std::to_string(pid) + std::string(rest);
}

// Reads until the stream ends instead of asking for the size first, because files in /proc report
// a size of zero. An empty file gives an empty string, which stays distinct from the absent result
// of a file that cannot be opened.
std::optional<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(text).str();
}

std::string_view trim(std::string_view s) {
    constexpr std::string_view BLANKS = " \t\r";
    size_t first = s.find_first_not_of(BLANKS);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(BLANKS) - first + 1);
}

// The whole text has to be one positive decimal number that fits 32 bits: "12x", "-3", "0", "" and
// "99999999999" are all refused. allPids relies on this to skip entries of /proc such as "self".
std::optional<int32_t> parsePid(std::string_view s) {
    int32_t value = 0;
    auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (error != std::errc() || end != s.data() + s.size() || value <= 0) return std::nullopt;
    return value;
}

// The Flatpak instance a process's root belongs to, by the instance id in
// its /.flatpak-info.
std::optional<std::string> instanceOf(int32_t pid) {
    std::optional<std::string> info = readFile(procPath(pid, "/root") + std::string(FLATPAK_INFO));
    if (!info) return std::nullopt;
    return keyFileValue(*info, "Instance", "instance-id");
}

// Gives 0 when the process has ended or its line cannot be read. descendantsOf starts from a
// positive pid, so it does not reach what is filed under parent 0.
int32_t parentOf(int32_t pid) {
    std::optional<std::string> stat = readFile(procPath(pid, "/stat"));
    if (!stat) return 0;
    // The command name may hold blanks and parentheses; the fields after it
    // are the state and then the parent's pid.
    size_t close = stat->rfind(')');
    if (close == std::string::npos) return 0;
    // For "42 (a) b) S 7 ..." the text after the last parenthesis is " S 7 ...", which gives state
    // "S" and parent 7.
    std::istringstream rest(stat->substr(close + 1));
    std::string state;
    int32_t parent = 0;
    rest >> state >> parent;
    return parent;
}

std::vector<int32_t> allPids() {
    std::vector<int32_t> pids;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        if (std::optional<int32_t> pid = parsePid(entry.path().filename().native())) {
            pids.push_back(*pid);
        }
    }
    // A directory iterator promises no order, so sorting makes the result repeatable.
    std::sort(pids.begin(), pids.end());
    return pids;
}

// The processes below `root`, nearest first, each generation by pid.
std::vector<int32_t> descendantsOf(int32_t root) {
    // The parent links are read in one pass, so the walk below works on a single snapshot and
    // opens no more files.
    std::multimap<int32_t, int32_t> children;
    for (int32_t pid : allPids()) children.emplace(parentOf(pid), pid);
    std::vector<int32_t> found;
    std::vector<int32_t> generation = {root};
    while (!generation.empty()) {
        std::vector<int32_t> next;
        for (int32_t parent : generation) {
            auto [first, last] = children.equal_range(parent);
            for (auto it = first; it != last; ++it) next.push_back(it->second);
        }
        // Children were gathered parent by parent, so they are sorted again across parents. With
        // 10 the parent of 11 and 12, 11 of 30 and 12 of 20, the result is 11, 12, 20, 30; the
        // root itself is left out.
        std::sort(next.begin(), next.end());
        found.insert(found.end(), next.begin(), next.end());
        generation = std::move(next);
    }
    return found;
}

// Where Flatpak keeps an instance's data: the runtime directory of the
// desktop session, which is /run/user/<uid> on a systemd desktop.
std::vector<std::string> instanceDirs(int32_t pid, const std::string& instance) {
    std::vector<std::string> dirs;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        dirs.push_back(std::string(runtime) + "/.flatpak/" + instance);
    }
    struct stat owner {};
    // The owner of the process's /proc directory supplies the uid, so there is a place to look
    // even when XDG_RUNTIME_DIR is unset or points elsewhere.
    if (::stat(procPath(pid, "").c_str(), &owner) == 0) {
        dirs.push_back("/run/user/" + std::to_string(owner.st_uid) + "/.flatpak/" + instance);
    }
    return dirs;
}

// The sandbox's processes from Flatpak's instance data: bubblewrap's
// "child-pid" is the sandbox's init, and the application runs below it.
std::optional<std::vector<int32_t>> processesFromInstanceData(int32_t pid,
                                                              const std::string& instance) {
    for (const std::string& dir : instanceDirs(pid, instance)) {
        std::optional<std::string> json = readFile(dir + "/bwrapinfo.json");
        std::optional<int32_t> init = json ? bwrapChildPid(*json) : std::nullopt;
        // The file outlives its sandbox, and the pid may have been given to
        // another process since.
        if (!init || instanceOf(*init) != instance) continue;
        // An init with nothing below it gives an empty list, not an absent one, so sandboxOf does
        // not go on to the namespace scan.
        return descendantsOf(*init);
    }
    return std::nullopt;
}

// The sandbox's processes without instance data: those of a nested pid
// namespace whose root belongs to the instance, by their pid inside it,
// leaving out the sandbox's init.
std::vector<int32_t> processesFromNamespaces(const std::string& instance) {
    std::vector<std::pair<int32_t, int32_t>> inside;
    for (int32_t pid : allPids()) {
        std::optional<std::string> status = readFile(procPath(pid, "/status"));
        std::vector<int32_t> ids = status ? namespacePids(*status) : std::vector<int32_t>{};
        // The checks on text already in hand come first, because instanceOf opens another file for
        // the process. Fewer than two ids means no nested namespace, and a last id of 1 is the
        // sandbox's init.
        if (ids.size() < 2 || ids.back() == 1 || instanceOf(pid) != instance) continue;
        inside.emplace_back(ids.back(), pid);
    }
    // Pairs sort by the inner pid first: (3, 900) and (2, 950) come out as 950, 900, which puts
    // the earliest inner pid at the front.
    std::sort(inside.begin(), inside.end());
    std::vector<int32_t> pids;
    for (const auto& [innerPid, pid] : inside) pids.push_back(pid);
    return pids;
}

}  // namespace

// The front of the pid list matters, since the registry lookup names that process for the
// application. When `pid` is itself in the list it is rotated to the front and the others keep
// their order: 20, 30, 40 asked for 40 becomes 40, 20, 30. Flatpak information without an
// application name ends the search with no sandbox, and the control group is not tried.
std::optional<Sandbox> sandboxOf(int32_t pid) {
    if (std::optional<std::string> info =
            readFile(procPath(pid, "/root") + std::string(FLATPAK_INFO))) {
        std::optional<std::string> appId = keyFileValue(*info, "Application", "name");
        if (!appId || appId->empty()) return std::nullopt;
        Sandbox found{std::move(*appId), {}};
        if (std::optional<std::string> instance = keyFileValue(*info, "Instance", "instance-id")) {
            std::optional<std::vector<int32_t>> pids = processesFromInstanceData(pid, *instance);
            found.pids = pids ? std::move(*pids) : processesFromNamespaces(*instance);
        }
        // A sandboxed process with a connection of its own (no proxy
        // between) is the one that asked.
        if (auto it = std::find(found.pids.begin(), found.pids.end(), pid); it != found.pids.end())
            std::rotate(found.pids.begin(), it, it + 1);
        return found;
    }
    if (std::optional<std::string> cgroup = readFile(procPath(pid, "/cgroup"))) {
        if (std::optional<std::string> name = snapName(*cgroup)) return Sandbox{*name, {pid}};
    }
    return std::nullopt;
}

// The first matching key in the group wins. An empty value comes back as an empty string, so that
// "name=" can be told from a missing key.
std::optional<std::string> keyFileValue(std::string_view text, std::string_view group,
                                        std::string_view key) {
    bool inGroup = false;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = trim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            // Any line that opens with a bracket ends the current group, even a malformed one such
            // as "[Application".
            inGroup =
                line.size() >= 2 && line.back() == ']' && line.substr(1, line.size() - 2) == group;
            continue;
        }
        // Splitting at the first equals sign leaves later ones in the value: "a=b=c" gives "b=c"
        // for the key "a".
        size_t equals = line.find('=');
        if (!inGroup || equals == std::string_view::npos) continue;
        if (trim(line.substr(0, equals)) == key) return std::string(trim(line.substr(equals + 1)));
    }
    return std::nullopt;
}

// A text search for the first quoted member name, not a JSON parse; blanks and line breaks are
// accepted on both sides of the colon.
std::optional<int32_t> bwrapChildPid(std::string_view json) {
    constexpr std::string_view MEMBER = "\"child-pid\"";
    size_t at = json.find(MEMBER);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = json.substr(at + MEMBER.size());
    size_t colon = rest.find_first_not_of(" \t\r\n");
    if (colon == std::string_view::npos || rest[colon] != ':') return std::nullopt;
    rest = rest.substr(colon + 1);
    size_t first = rest.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return std::nullopt;
    rest = rest.substr(first);
    // From "9}" the digits "9" are passed on. A value starting with a minus sign or a quote leaves
    // no digits, and parsePid refuses the empty text.
    return parsePid(rest.substr(0, rest.find_first_not_of("0123456789")));
}

std::optional<std::string> snapName(std::string_view cgroup) {
    // Each line is "<hierarchy>:<controllers>:<path>"; the unit is the
    // path's last part: snap.<name>.<app>.service, or
    // snap.<name>.<app>-<uuid>.scope for an application started by hand.
    while (!cgroup.empty()) {
        size_t end = cgroup.find('\n');
        std::string_view line = cgroup.substr(0, end);
        cgroup = end == std::string_view::npos ? std::string_view{} : cgroup.substr(end + 1);
        // Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole line is taken as
        // the unit.
        std::string_view unit = line.substr(line.rfind('/') + 1);
        if (unit.substr(0, SNAP_PREFIX.size()) != SNAP_PREFIX) continue;
        unit.remove_prefix(SNAP_PREFIX.size());
        // "meeting.meeting-5e3f.scope" is cut at its first dot to "meeting". An empty name, or one
        // with no dot after it, moves on to the next line.
        size_t dot = unit.find('.');
        if (dot == 0 || dot == std::string_view::npos) continue;
        return std::string(unit.substr(0, dot));
    }
    return std::nullopt;
}

std::vector<int32_t> namespacePids(std::string_view status) {
    constexpr std::string_view FIELD = "NSpid:";
    size_t at = status.find(FIELD);
    // A match further in may be part of another line, so the search is repeated with the line
    // break in front to require the start of a line.
    if (at != 0 && at != std::string_view::npos) at = status.find("\nNSpid:");
    if (at == std::string_view::npos) return {};
    if (status[at] == '\n') ++at;
    std::string_view rest = status.substr(at + FIELD.size());
    std::istringstream line(std::string(rest.substr(0, rest.find('\n'))));
    std::vector<int32_t> ids;
    std::string word;
    while (line >> word) {
        std::optional<int32_t> id = parsePid(word);
        // One bad word discards the whole line, because callers read the count and the last id as
        // the depth and the innermost pid.
        if (!id) return {};
        ids.push_back(*id);
    }
    return ids;
}

}  // namespace sandbox
}  // namespace voxtrail
