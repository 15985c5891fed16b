// Applications and the registry: which application on the accessibility bus
// is the target, and its application element.
//
// The registry's answer is often unknown rather than no: a listing of the
// desktop that times out comes back from libatspi as -1 without an error,
// the registry daemon may be paused or restarting, and an application that
// is busy or stopped does not say its name. None of these means that the
// target is gone. So a process found once is kept for as long as it exists,
// without asking the registry again; and a lookup that meets an unknown
// answer tries again for a while before it reports the target as not
// running.
#include <unistd.h>

#include <array>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "voxtrail/accessibility/atspi_linux.h"

namespace voxtrail {
namespace atspi {
namespace {

// An application is given longer than other requests to say its name: one
// that has just started may take a moment.
constexpr int REGISTRY_NAME_TIMEOUT_MS = 2000;
// How long a lookup keeps asking while some answer is unknown.
constexpr gint64 UNKNOWN_PATIENCE_US = 10 * G_USEC_PER_SEC;
constexpr gulong RETRY_PAUSE_US = 50 * 1000;

enum class Match { YES, NO, UNKNOWN };

// The process found for each bundle identifier, kept while it exists.
std::map<std::string, int32_t, std::less<>>& remembered() {
    static std::map<std::string, int32_t, std::less<>> pids;
    return pids;
}

// True while the process exists and has not ended (a zombie has).
bool processAlive(int32_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return false;
    char state = line[close + 2];
    return state != 'Z' && state != 'X';
}

std::string executableName(int32_t pid) {
    std::array<char, 4096> path{};
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    ssize_t n = readlink(link.c_str(), path.data(), path.size() - 1);
    if (n <= 0) return {};
    std::string_view full(path.data(), size_t(n));
    size_t slash = full.rfind('/');
    return std::string(slash == std::string_view::npos ? full : full.substr(slash + 1));
}

void releaseAll(std::vector<AtspiAccessible*>& apps) {
    for (AtspiAccessible* app : apps) g_object_unref(app);
    apps.clear();
}

// The applications on the desktop, in the registry's order, each with a
// reference; absent when the listing failed or timed out, so that a failed
// listing never reads as an empty one.
std::optional<std::vector<AtspiAccessible*>> listApplications() {
    if (!ensureStarted() || !busConnected()) return std::nullopt;
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (!desktop) return std::nullopt;
    GError* error = nullptr;
    int count = atspi_accessible_get_child_count(desktop, &error);
    std::optional<std::vector<AtspiAccessible*>> apps;
    if (!failed(error) && count >= 0) {
        apps.emplace();
        for (int i = 0; i < count; ++i) {
            AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, &error);
            if (failed(error) || !app) {
                if (app) g_object_unref(app);
                releaseAll(*apps);
                apps.reset();
                break;
            }
            apps->push_back(app);
        }
    }
    g_object_unref(desktop);
    return apps;
}

Match matches(AtspiAccessible* app, int32_t pid, std::string_view bundleId) {
    if (executableName(pid) == bundleId) return Match::YES;
    // The name is asked once; libatspi's cache keeps it current after that.
    if (!cached(app, ATSPI_CACHE_NAME) && !mayCall(app)) return Match::UNKNOWN;
    GError* error = nullptr;
    gchar* text = cached(app, ATSPI_CACHE_NAME)
                      ? atspi_accessible_get_name(app, &error)
                      : remote(
                            app, error, [&] { return atspi_accessible_get_name(app, &error); },
                            std::max(backend().timeoutMs, REGISTRY_NAME_TIMEOUT_MS));
    std::optional<std::string> name = takeText(text, error);
    if (!name) return Match::UNKNOWN;
    return *name == bundleId ? Match::YES : Match::NO;
}

// Goes through the applications until `visit` says YES, and hands that one
// back with a reference. While no application matched and some answer was
// unknown, it tries again, up to UNKNOWN_PATIENCE_US.
template <typename F>
AtspiAccessible* findApplication(F&& visit) {
    gint64 deadline = g_get_monotonic_time() + UNKNOWN_PATIENCE_US;
    for (;;) {
        bool unknown = false;
        if (std::optional<std::vector<AtspiAccessible*>> apps = listApplications()) {
            for (AtspiAccessible*& app : *apps) {
                Match m = visit(app);
                if (m == Match::YES) {
                    AtspiAccessible* found = app;
                    app = nullptr;
                    for (AtspiAccessible* other : *apps)
                        if (other) g_object_unref(other);
                    return found;
                }
                unknown = unknown || m == Match::UNKNOWN;
            }
            releaseAll(*apps);
        } else {
            unknown = ensureStarted() && busConnected();
        }
        if (!unknown || g_get_monotonic_time() >= deadline) return nullptr;
        g_usleep(RETRY_PAUSE_US);
    }
}

}  // namespace

std::optional<int32_t> processId(AtspiAccessible* app) {
    Memo& memo = memoOf(app);
    if (!memo.pid) {
        GError* error = nullptr;
        guint pid = atspi_accessible_get_process_id(app, &error);
        if (failed(error) || pid == 0 || pid > guint(std::numeric_limits<int32_t>::max()))
            return std::nullopt;
        memo.pid = int32_t(pid);
    }
    return memo.pid;
}

}  // namespace atspi

using namespace atspi;

Element axCreateApplication(int32_t pid) {
    AtspiAccessible* app = findApplication([&](AtspiAccessible* candidate) {
        std::optional<int32_t> candidatePid = processId(candidate);
        if (!candidatePid) return gone(candidate) ? Match::NO : Match::UNKNOWN;
        return *candidatePid == pid ? Match::YES : Match::NO;
    });
    if (app) prepareApplication(app);
    return wrap(app, true);
}

std::optional<int32_t> registryFirstPid(std::string_view bundleId) {
    auto& pids = remembered();
    if (auto it = pids.find(bundleId); it != pids.end()) {
        if (processAlive(it->second)) return it->second;
        pids.erase(it);
    }
    std::optional<int32_t> pid;
    AtspiAccessible* app = findApplication([&](AtspiAccessible* candidate) {
        std::optional<int32_t> candidatePid = processId(candidate);
        // An application whose connection is gone is no candidate; one
        // whose process id the bus could not say may still be the target.
        if (!candidatePid) return gone(candidate) ? Match::NO : Match::UNKNOWN;
        Match m = matches(candidate, *candidatePid, bundleId);
        if (m == Match::YES) pid = candidatePid;
        return m;
    });
    if (!app) return std::nullopt;
    g_object_unref(app);
    pids.emplace(std::string(bundleId), *pid);
    return pid;
}

}  // namespace voxtrail
