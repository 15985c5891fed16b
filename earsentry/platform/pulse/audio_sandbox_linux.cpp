// Which process a client of the audio server belongs to, when the process id
// it claims may have been counted in another pid namespace.
//
// libpulse fills in a client's process id with getpid(), which inside a
// sandbox with a pid namespace of its own (Flatpak's bubblewrap, say) is the
// id the process has in there: 2 for a Flatpak application, which outside
// names a kernel thread, or 1, which outside is init. The server passes the
// claim on unchanged (PulseAudio), or adds the true pid only for native
// clients (PipeWire's pipewire.sec.pid; for a pulse-protocol client it is
// pipewire-pulse's own). So a claim is checked against /proc before it is
// believed: the claimed process must be in our own pid namespace and run the
// executable that the client names in application.process.binary. A claim
// that fails is looked for from outside: the host process whose NSpid (its
// pid in each namespace down to its own) ends in the claimed pid and whose
// executable matches, in the client's Flatpak application where the server
// names it. Only one such process will do; otherwise the client has no
// process id that can be reported.
//
// What cannot be read (another user's process, one that has gone) cannot
// be checked: a claim in our own namespace that cannot be checked is taken
// as it is, as it always was, unless a process in another namespace is
// plainly the one that made it.
#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string_view>

#include "earsentry/platform/pulse/audio_linux.h"

namespace earsentry::pulse {

namespace {

// The kernel appends this to the executable's path once the file has been
// replaced or removed; libpulse takes the binary name from the same link.
constexpr std::string_view DELETED = " (deleted)";

enum class Check { MATCHES, DIFFERS, UNKNOWN };

std::string procPath(const std::string& procRoot, int32_t pid, const char* entry) {
    return procRoot + "/" + std::to_string(pid) + "/" + entry;
}

std::optional<std::string> readLink(const std::string& path, int& error) {
    char buffer[4096];
    ssize_t length = readlink(path.c_str(), buffer, sizeof buffer);
    if (length < 0) {
        error = errno;
        return std::nullopt;
    }
    error = 0;
    return std::string(buffer, static_cast<size_t>(length));
}

std::optional<std::string> readText(const std::string& path, int& error) {
    errno = 0;
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = errno != 0 ? errno : ENOENT;
        return std::nullopt;
    }
    std::ostringstream text;
    text << file.rdbuf();
    error = 0;
    return text.str();
}

std::string_view fileName(std::string_view path) {
    if (path.ends_with(DELETED)) path.remove_suffix(DELETED.size());
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Whether the process runs the executable the client names. A process
// without an executable (a kernel thread) runs none; one whose link cannot
// be read (another user's, for one) cannot be told.
Check executableMatches(const std::string& procRoot, int32_t pid,
                        const std::optional<std::string>& binary) {
    int error = 0;
    std::optional<std::string> exe = readLink(procPath(procRoot, pid, "exe"), error);
    if (!exe) return error == ENOENT ? Check::DIFFERS : Check::UNKNOWN;
    if (!binary) return Check::UNKNOWN;
    return fileName(*exe) == fileName(*binary) ? Check::MATCHES : Check::DIFFERS;
}

std::optional<std::vector<int32_t>> nsPidsOf(const std::string& procRoot, const std::string& pid,
                                             int& error) {
    std::optional<std::string> status = readText(procRoot + "/" + pid + "/status", error);
    if (!status) return std::nullopt;
    return parseNsPids(*status);
}

std::optional<std::string> flatpakIdOf(const std::string& procRoot, int32_t pid) {
    int error = 0;
    std::optional<std::string> info =
        readText(procPath(procRoot, pid, "root/.flatpak-info"), error);
    return info ? parseFlatpakAppId(*info) : std::nullopt;
}

// Whether the process is in our own pid namespace; absent when that cannot
// be told. The namespace links are compared where they can be read; the
// NSpid line, which anyone may read, tells how deep the process is nested
// below the namespace of /proc otherwise.
std::optional<bool> inOwnNamespace(const std::string& procRoot, int32_t pid) {
    int error = 0;
    std::optional<std::string> own = readLink(procRoot + "/self/ns/pid", error);
    std::optional<std::string> theirs = readLink(procPath(procRoot, pid, "ns/pid"), error);
    if (own && theirs) return *own == *theirs;
    std::optional<std::vector<int32_t>> ownPids = nsPidsOf(procRoot, "self", error);
    std::optional<std::vector<int32_t>> theirPids = nsPidsOf(procRoot, std::to_string(pid), error);
    if (!ownPids || !theirPids) return std::nullopt;
    return ownPids->size() == theirPids->size();
}

// The processes in other pid namespaces that may have made the claim: their
// pid in their own namespace is the claimed one, and they run the named
// executable, in the named Flatpak application when there is one. Two are
// enough to know that the claim cannot be told apart.
std::vector<int32_t> hostCandidates(const std::string& procRoot, int32_t claimed,
                                    const std::optional<std::string>& binary,
                                    const std::optional<std::string>& appId) {
    std::vector<int32_t> found;
    if (!binary) return found;
    int error = 0;
    std::optional<std::string> ownNamespace = readLink(procRoot + "/self/ns/pid", error);
    DIR* dir = opendir(procRoot.c_str());
    if (dir == nullptr) return found;
    while (dirent* entry = readdir(dir)) {
        std::string_view name = entry->d_name;
        int32_t pid = 0;
        auto [end, problem] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (problem != std::errc() || end != name.data() + name.size() || pid <= 0) continue;
        // The kernel makes the status text afresh on every read, which costs
        // far more than reading a link: processes whose namespace link shows
        // them in our own namespace are passed over first.
        if (ownNamespace && readLink(procPath(procRoot, pid, "ns/pid"), error) == ownNamespace)
            continue;
        std::optional<std::vector<int32_t>> nsPids = nsPidsOf(procRoot, std::string(name), error);
        if (!nsPids || nsPids->size() < 2 || nsPids->back() != claimed) continue;
        if (executableMatches(procRoot, pid, binary) != Check::MATCHES) continue;
        if (appId && flatpakIdOf(procRoot, pid) != appId) continue;
        found.push_back(pid);
        if (found.size() > 1) break;
    }
    closedir(dir);
    return found;
}

// The process found is named as the application it belongs to: its own
// process, and its Flatpak id or desktop entry (audio_desktop_linux.cpp).
ProcessIdentity fromHost(const std::string& procRoot, int32_t pid,
                         const std::optional<std::string>& appId) {
    ProcessIdentity identity;
    identity.pid = applicationProcess(procRoot, pid);
    identity.flatpakId = appId;
    if (!identity.flatpakId && inOwnNamespace(procRoot, pid) == false)
        identity.flatpakId = flatpakIdOf(procRoot, pid);
    if (identity.flatpakId) {
        identity.desktopName = desktopName(*identity.flatpakId);
    } else if (std::optional<DesktopApp> app = desktopApp(procRoot, *identity.pid)) {
        identity.desktopId = app->id;
        identity.desktopName = app->name;
    }
    return identity;
}

}  // namespace

ProcessClaim processClaim(const pa_proplist* props, bool pipewireServer) {
    ProcessClaim claim;
    claim.claimedPid = propPid(props, PA_PROP_APPLICATION_PROCESS_ID);
    claim.binary = propText(props, PA_PROP_APPLICATION_PROCESS_BINARY);
    // Only PipeWire sets its own properties of a client; on PulseAudio they
    // would be whatever the client chose to claim.
    if (!pipewireServer) return claim;
    claim.appId = propText(props, "pipewire.access.portal.app_id");
    // pipewire-pulse marks the clients that speak the pulse protocol to it;
    // their pipewire.sec.pid is pipewire-pulse's own.
    if (propText(props, "client.api") != "pipewire-pulse")
        claim.serverPid = propPid(props, "pipewire.sec.pid");
    return claim;
}

std::optional<std::vector<int32_t>> parseNsPids(std::string_view status) {
    constexpr std::string_view KEY = "NSpid:";
    size_t at = 0;
    while (at < status.size()) {
        size_t end = status.find('\n', at);
        if (end == std::string_view::npos) end = status.size();
        std::string_view line = status.substr(at, end - at);
        at = end + 1;
        if (!line.starts_with(KEY)) continue;
        line.remove_prefix(KEY.size());
        std::vector<int32_t> pids;
        while (true) {
            size_t start = line.find_first_not_of(" \t");
            if (start == std::string_view::npos) break;
            line.remove_prefix(start);
            int32_t pid = 0;
            auto [stop, problem] = std::from_chars(line.data(), line.data() + line.size(), pid);
            if (problem != std::errc() || pid <= 0) return std::nullopt;
            if (stop != line.data() + line.size() && *stop != ' ' && *stop != '\t')
                return std::nullopt;
            pids.push_back(pid);
            line.remove_prefix(static_cast<size_t>(stop - line.data()));
        }
        if (pids.empty()) return std::nullopt;
        return pids;
    }
    return std::nullopt;
}

// Flatpak writes the instance data as a GLib key file; GLib reads it the
// same way here.
std::optional<std::string> parseFlatpakAppId(std::string_view info) {
    GKeyFile* file = g_key_file_new();
    std::optional<std::string> name;
    if (g_key_file_load_from_data(file, info.data(), info.size(), G_KEY_FILE_NONE, nullptr)) {
        if (gchar* value = g_key_file_get_string(file, "Application", "name", nullptr)) {
            if (*value != '\0') name = value;
            g_free(value);
        }
    }
    g_key_file_free(file);
    return name;
}

ProcessIdentity identifyProcess(const ProcessClaim& claim, const std::string& procRoot) {
    // The server saw the native client's connection itself.
    if (claim.serverPid) return fromHost(procRoot, *claim.serverPid, claim.appId);
    if (!claim.claimedPid) return ProcessIdentity{};
    int32_t claimed = *claim.claimedPid;

    int error = 0;
    std::optional<std::vector<int32_t>> nsPids = nsPidsOf(procRoot, std::to_string(claimed), error);
    bool exists = nsPids || (error != ENOENT && error != ESRCH);
    std::optional<bool> own = exists ? inOwnNamespace(procRoot, claimed) : false;
    Check exe = exists ? executableMatches(procRoot, claimed, claim.binary) : Check::DIFFERS;
    if (own == true && exe == Check::MATCHES) return fromHost(procRoot, claimed, claim.appId);

    std::vector<int32_t> found = hostCandidates(procRoot, claimed, claim.binary, claim.appId);
    if (found.size() == 1) return fromHost(procRoot, found.front(), claim.appId);
    // Nothing in another namespace made it, and the claimed process, in our
    // own namespace as far as can be told, cannot be checked: it stands.
    bool uncheckable = own != false && exe == Check::UNKNOWN;
    ProcessIdentity identity;
    if (found.empty() && uncheckable) {
        identity.pid = claimed;
        identity.flatpakId = claim.appId;
    } else {
        identity.unresolved = true;
    }
    return identity;
}

}  // namespace earsentry::pulse
