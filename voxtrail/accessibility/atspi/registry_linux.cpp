// Applications and the registry: which application on the accessibility bus
// is the target, its application element, and its process (asked once per
// application and kept here).
//
// An application is known by the unique name of its connection to the bus,
// never by a process id: a sandboxed application reaches the bus through a
// proxy that the bus names as the owner of every connection the sandbox
// makes, so a process id may stand for several applications, and it stays
// the same when one of them quits and another takes its place.
//
// The registry's answer is often unknown rather than no: a listing of the
// desktop may time out,
// the registry daemon may be paused or restarting, and an application that
// is busy or stopped does not say its name. None of these means that the
// target is gone. So an application found once is kept for as long as its
// connection is on the bus, which the bus itself announces, without asking
// the registry again; and a lookup that meets an unknown answer tries again
// for a while before it reports the target as not running.
#include "voxtrail/accessibility/atspi/registry_linux.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "voxtrail/accessibility/atspi/answers_linux.h"
#include "voxtrail/accessibility/atspi/ax_linux.h"
#include "voxtrail/accessibility/atspi/calls_linux.h"
#include "voxtrail/accessibility/atspi/children_linux.h"
#include "voxtrail/accessibility/atspi/desktop_linux.h"
#include "voxtrail/accessibility/atspi/quiet_linux.h"
#include "voxtrail/accessibility/atspi/read_linux.h"
#include "voxtrail/accessibility/atspi/sandbox_linux.h"

namespace voxtrail {
namespace atspi {
namespace {

// How long a lookup keeps asking while some answer is unknown.
constexpr gint64 UNKNOWN_PATIENCE_US = 10 * G_USEC_PER_SEC;
constexpr gulong RETRY_PAUSE_US = 50 * 1000;

enum class Match { YES, NO, UNKNOWN };

// The connections whose departure from the bus is listened for, and those
// that have left. The bus never gives a unique name to a second connection,
// so a name that has left stays gone.
struct Presence {
    bool filterAdded = false;
    std::set<std::string, std::less<>> watched;
    std::set<std::string, std::less<>> left;
};

Presence& presence() {
    static Presence p;
    return p;
}

DBusHandlerResult onNameOwnerChanged(DBusConnection*, DBusMessage* message, void*) {
    if (dbus_message_is_signal(message, DBUS_INTERFACE_DBUS, "NameOwnerChanged") &&
        dbus_message_has_sender(message, DBUS_SERVICE_DBUS)) {
        const char* name = nullptr;
        const char* oldOwner = nullptr;
        const char* newOwner = nullptr;
        if (dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING,
                                  &oldOwner, DBUS_TYPE_STRING, &newOwner, DBUS_TYPE_INVALID) &&
            !*newOwner && presence().watched.count(name)) {
            presence().left.emplace(name);
        }
    }
    // Others on the connection may want it too.
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

}  // namespace

bool connectionPresent(const std::string& name) {
    Presence& p = presence();
    // The name goes into a match rule below; one that is no bus name names
    // no connection.
    if (!dbus_validate_bus_name(name.c_str(), nullptr)) return false;
    if (p.left.count(name)) return false;
    if (p.watched.count(name) || !ensureStarted() || !busConnected()) return true;
    DBusConnection* bus = a11yBus();
    if (!p.filterAdded) {
        if (!dbus_connection_add_filter(bus, onNameOwnerChanged, nullptr, nullptr)) return true;
        p.filterAdded = true;
    }
    std::string rule = "type='signal',sender='" DBUS_SERVICE_DBUS
                       "',interface='" DBUS_INTERFACE_DBUS "',member='NameOwnerChanged',arg0='" +
                       name + "'";
    DBusError error;
    dbus_error_init(&error);
    dbus_bus_add_match(bus, rule.c_str(), &error);
    if (dbus_error_is_set(&error)) {
        dbus_error_free(&error);
        return true;
    }
    p.watched.insert(name);
    // Asked after listening began, so that a departure in between is not
    // missed either way.
    dbus_bool_t owned = dbus_bus_name_has_owner(bus, name.c_str(), &error);
    if (dbus_error_is_set(&error)) {
        dbus_error_free(&error);
        return true;
    }
    if (!owned) p.left.insert(name);
    return owned;
}

namespace {

std::string executableName(int32_t pid) {
    std::array<char, 4096> path{};
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    ssize_t n = readlink(link.c_str(), path.data(), path.size() - 1);
    if (n <= 0) return {};
    std::string_view full(path.data(), size_t(n));
    size_t slash = full.rfind('/');
    return std::string(slash == std::string_view::npos ? full : full.substr(slash + 1));
}

// The applications on the desktop, in the registry's order, each with a
// reference; absent when the listing failed or timed out, so that a failed
// listing never reads as an empty one.
std::optional<std::vector<Accessible*>> listApplications() {
    if (!ensureStarted() || !busConnected()) return std::nullopt;
    pump();
    DBusMessage* question = dbus_message_new_method_call(
        REGISTRY_NAME, ROOT_PATH, "org.a11y.atspi.Accessible", "GetChildren");
    if (!question) return std::nullopt;
    DBusMessage* reply = callAndWait(question, requestTimeoutMs());
    dbus_message_unref(question);
    if (!reply) return std::nullopt;
    std::optional<std::vector<Accessible*>> apps;
    if (signatureIs(reply, "a(so)")) apps = childrenInReply(reply, true);
    dbus_message_unref(reply);
    return apps;
}

// The sandboxes of the processes that hold connections, learnt once per
// lookup (a lookup that meets unknown answers goes through the list again).
using Sandboxes = std::map<int32_t, std::optional<sandbox::Sandbox>>;

// The names of the applications that a lookup may need are asked of all of
// them at once before it goes through them in order: the lookup then waits
// about as long as the slowest answer, not the sum of them. An application
// that does not answer within the usual timeout is passed over as unknown
// once one after it has answered with the name looked for, so that one
// application that never answers costs a lookup one short wait.
struct AskedName {
    DBusConnection* bus = nullptr;
    dbus_uint32_t serial = 0;
};
struct NameLookup {
    const std::vector<Accessible*>* apps = nullptr;
    std::map<Accessible*, AskedName> asked;
    // Answers taken early, while an earlier application was waited for.
    std::map<Accessible*, std::optional<std::string>> answered;
    gint64 sentAt = 0;
};

void askNames(const std::vector<Accessible*>& apps, NameLookup& lookup) {
    lookup.apps = &apps;
    lookup.sentAt = g_get_monotonic_time();
    for (Accessible* app : apps) {
        if (testCache(app, CACHE_NAME) || !mayCall(app)) continue;
        Accessible* object = app;
        DBusMessage* question = propertyQuestion(object->app->bus_name, object->path,
                                                 "org.a11y.atspi.Accessible", "Name");
        if (!question) continue;
        std::optional<dbus_uint32_t> serial = sendCall(object->app->bus, question);
        dbus_message_unref(question);
        if (serial) lookup.asked[app] = {object->app->bus, *serial};
    }
    // A question waits in the connection's queue until the connection is
    // written.
    std::set<DBusConnection*> flushed;
    for (auto& [app, question] : lookup.asked)
        if (flushed.insert(question.bus).second) dbus_connection_flush(question.bus);
}

void forgetNames(NameLookup& lookup) {
    for (auto& [app, question] : lookup.asked) forgetCall(question.bus, question.serial);
    lookup.asked.clear();
    lookup.answered.clear();
}

// The name in an answer that has come; absent for an error or another kind
// of answer. The answer is released.
std::optional<std::string> nameInAnswer(DBusMessage* reply) {
    if (reply && dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_METHOD_RETURN &&
        variantHolds(reply, "s"))
        return takeReplyText(reply);
    if (reply) dbus_message_unref(reply);
    return std::nullopt;
}

// Whether an application after `app` in the order has already answered
// with the name looked for; the answers looked at are kept for their turn.
bool laterAnswered(Accessible* app, NameLookup& lookup, std::string_view bundleId) {
    const std::vector<Accessible*>& apps = *lookup.apps;
    auto at = std::find(apps.begin(), apps.end(), app);
    for (auto it = at == apps.end() ? at : at + 1; it != apps.end(); ++it) {
        auto asked = lookup.asked.find(*it);
        if (asked == lookup.asked.end() || !waitForCall(asked->second.bus, asked->second.serial, 0))
            continue;
        std::optional<std::string> name =
            nameInAnswer(awaitCall(asked->second.bus, asked->second.serial, 0));
        lookup.asked.erase(asked);
        lookup.answered[*it] = name;
        if (name == bundleId) return true;
    }
    return false;
}

// The application's name: from the cache, else its answer to the
// lookup's question, waited for up to the usual timeout, or up to
// FIRST_ANSWER_TIMEOUT_MS while no application after it has answered with
// the name looked for. Absent when unknown.
std::optional<std::string> nameOf(Accessible* app, NameLookup& lookup, std::string_view bundleId) {
    if (testCache(app, CACHE_NAME)) return readName(app);
    if (auto early = lookup.answered.find(app); early != lookup.answered.end())
        return early->second;
    auto it = lookup.asked.find(app);
    if (it == lookup.asked.end()) {
        // Not asked with the others (the application was left alone then):
        // asked now on its own.
        if (!mayCall(app)) return std::nullopt;
        int timeoutMs = setRequestTimeoutMs(std::max(requestTimeoutMs(), FIRST_ANSWER_TIMEOUT_MS));
        std::optional<std::string> name = readName(app);
        setRequestTimeoutMs(timeoutMs);
        return name;
    }
    AskedName question = it->second;
    gint64 usual = lookup.sentAt + gint64(requestTimeoutMs()) * 1000;
    gint64 longest =
        lookup.sentAt + gint64(std::max(requestTimeoutMs(), FIRST_ANSWER_TIMEOUT_MS)) * 1000;
    bool came = waitForCall(question.bus, question.serial, usual);
    if (!came && !laterAnswered(app, lookup, bundleId))
        came = waitForCall(question.bus, question.serial, longest);
    lookup.asked.erase(app);
    DBusMessage* reply = awaitCall(question.bus, question.serial, 0);
    if (!came) {
        // An application that did not answer in time is left alone for a
        // while, as after any timeout.
        GError* error = nullptr;
        setNoAnswer(error);
        gint64 waited = g_get_monotonic_time() - lookup.sentAt;
        noteRequest(app, error, lookup.sentAt, int(std::max<gint64>(waited / 1000, 1)));
        failed(error);
    }
    return nameInAnswer(reply);
}

// Whether an executable's file name names the target: an interpreter's
// (python3, perl, java, ...) names whichever of its programs came first, so
// it names none.
bool executableNames(int32_t pid, std::string_view bundleId) {
    std::string name = executableName(pid);
    return name == bundleId && !desktop::isInterpreter(name);
}

// The desktop entry id of an application in no sandbox, by the rule
// earsentry follows for the processes that record (desktop_linux.cpp).
std::optional<std::string> desktopIdOf(int32_t pid) {
    std::optional<desktop::DesktopApp> app =
        desktop::desktopApp("/proc", desktop::applicationProcess("/proc", pid));
    if (!app) return std::nullopt;
    return app->id;
}

// Whether the application on the connection that `pid` holds is the target.
// An application in no sandbox matches by its executable's file name (not
// an interpreter's) or its desktop entry id; a sandboxed one by its Flatpak
// application id or snap name, or by the file name of the executable of one
// of its own processes (never by the proxy's). Either matches by its
// accessible name. `ownPid` receives the process to name for it: the one
// whose executable matched, else the sandbox's main process, else `pid`.
Match matches(Accessible* app, int32_t pid, std::string_view bundleId, Sandboxes& sandboxes,
              NameLookup& lookup, int32_t& ownPid) {
    ownPid = pid;
    auto known = sandboxes.find(pid);
    if (known == sandboxes.end()) known = sandboxes.emplace(pid, sandbox::sandboxOf(pid)).first;
    if (const std::optional<sandbox::Sandbox>& box = known->second) {
        if (!box->pids.empty()) ownPid = box->pids.front();
        if (box->appId == bundleId) return Match::YES;
        for (int32_t member : box->pids) {
            if (executableNames(member, bundleId)) {
                ownPid = member;
                return Match::YES;
            }
        }
    } else if (executableNames(pid, bundleId) || desktopIdOf(pid) == bundleId) {
        return Match::YES;
    }
    // The name is asked once; the cache keeps it current after that.
    std::optional<std::string> name = nameOf(app, lookup, bundleId);
    if (!name) return Match::UNKNOWN;
    return *name == bundleId ? Match::YES : Match::NO;
}

// Goes through the applications until `visit` says YES, and hands that one
// back with a reference. While no application matched and some answer was
// unknown, it tries again, up to `patienceUs`; `unknownLeft` then says
// whether an answer was still unknown when it gave up.
template <typename F, typename Before = void (*)(const std::vector<Accessible*>&)>
Accessible* findApplication(
    F&& visit, gint64 patienceUs, bool& unknownLeft,
    Before&& before = [](const std::vector<Accessible*>&) {}) {
    gint64 deadline = g_get_monotonic_time() + patienceUs;
    for (;;) {
        bool unknown = false;
        if (std::optional<std::vector<Accessible*>> apps = listApplications()) {
            before(*apps);
            for (Accessible*& app : *apps) {
                Match m = visit(app);
                if (m == Match::YES) {
                    Accessible* found = app;
                    app = nullptr;
                    for (Accessible* other : *apps)
                        if (other) unref(other);
                    return found;
                }
                unknown = unknown || m == Match::UNKNOWN;
            }
            releaseAll(*apps);
        } else {
            unknown = ensureStarted() && busConnected();
        }
        unknownLeft = unknown;
        if (!unknown || g_get_monotonic_time() >= deadline) return nullptr;
        g_usleep(RETRY_PAUSE_US);
    }
}

}  // namespace

std::optional<int32_t> processId(Accessible* app) {
    // Per application: records of applications are never freed, and a
    // connection's process never changes.
    static std::unordered_map<Application*, int32_t> processes;
    if (!app->app) return std::nullopt;
    if (auto known = processes.find(app->app); known != processes.end()) return known->second;
    if (!app->app->bus) return std::nullopt;
    const char* busName = app->app->bus_name;
    DBusMessage* question = dbus_message_new_method_call(
        DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "GetConnectionUnixProcessID");
    if (!question) return std::nullopt;
    if (!dbus_message_append_args(question, DBUS_TYPE_STRING, &busName, DBUS_TYPE_INVALID)) {
        dbus_message_unref(question);
        return std::nullopt;
    }
    DBusMessage* reply = callAndWait(question, requestTimeoutMs());
    dbus_message_unref(question);
    uint32_t pid = (signatureIs(reply, "u") ? unsignedIn(reply) : std::nullopt).value_or(0);
    if (reply) dbus_message_unref(reply);
    if (pid == 0 || pid > uint32_t(std::numeric_limits<int32_t>::max())) return std::nullopt;
    processes[app->app] = int32_t(pid);
    return int32_t(pid);
}

}  // namespace atspi

using namespace atspi;

Element axCreateApplication(const AppRef& ref) {
    bool unknownLeft = false;
    Accessible* app = findApplication(
        [&](Accessible* candidate) {
            Application* application = candidate->app;
            return application && application->bus_name && ref.key == application->bus_name
                       ? Match::YES
                       : Match::NO;
        },
        UNKNOWN_PATIENCE_US, unknownLeft);
    if (app) prepareApplication(app);
    return wrap(app, true);
}

namespace {

// Whether the last lookup that found nothing met an unknown answer, and
// whether a lookup was made before: only the first is patient with unknown
// answers (a registry that is restarting, an application still starting),
// as the watch asks again at each tick and must not be held for seconds.
bool lastUnsure = false;
bool lookedUp = false;

}  // namespace

bool registryUnsure() { return lastUnsure; }

std::optional<AppRef> registryFirst(std::string_view bundleId) {
    std::optional<AppRef> found;
    bool unknownLeft = false;
    gint64 patienceUs = lookedUp ? 0 : UNKNOWN_PATIENCE_US;
    lookedUp = true;
    Sandboxes sandboxes;
    NameLookup lookup;
    auto ask = [&](const std::vector<Accessible*>& apps) {
        forgetNames(lookup);
        askNames(apps, lookup);
    };
    Accessible* app = findApplication(
        [&](Accessible* candidate) {
            Application* application = candidate->app;
            if (!application || !application->bus_name) return Match::NO;
            std::optional<int32_t> candidatePid = processId(candidate);
            // An application whose connection is gone is no candidate; one
            // whose process id the bus could not say may still be the target.
            if (!candidatePid) return gone(candidate) ? Match::NO : Match::UNKNOWN;
            int32_t ownPid = 0;
            Match m = matches(candidate, *candidatePid, bundleId, sandboxes, lookup, ownPid);
            if (m == Match::YES) found = AppRef{application->bus_name, ownPid};
            return m;
        },
        patienceUs, unknownLeft, ask);
    forgetNames(lookup);
    lastUnsure = !app && unknownLeft;
    if (!app) return std::nullopt;
    unref(app);
    return found;
}

bool registryKeeps(std::string_view, const AppRef& app) { return connectionPresent(app.key); }

// Each application with the names that `matches` takes it by.
std::vector<AppListing> registryList() {
    std::vector<AppListing> found;
    bool unknownLeft = false;
    NameLookup lookup;
    auto ask = [&](const std::vector<Accessible*>& apps) {
        found.clear();
        forgetNames(lookup);
        askNames(apps, lookup);
    };
    findApplication(
        [&](Accessible* candidate) {
            Application* application = candidate->app;
            if (!application || !application->bus_name) return Match::NO;
            std::optional<int32_t> pid = processId(candidate);
            if (!pid && gone(candidate)) return Match::NO;
            AppListing listing;
            if (pid) {
                listing.pid = *pid;
                std::optional<sandbox::Sandbox> box = sandbox::sandboxOf(*pid);
                std::string exe;
                if (box) {
                    // Named by the first of its own processes whose
                    // executable names it (not the proxy, not an
                    // interpreter), else by its main process.
                    listing.bundleId = box->appId;
                    if (!box->pids.empty()) listing.pid = box->pids.front();
                    for (int32_t member : box->pids) {
                        std::string name = executableName(member);
                        if (name.empty() || desktop::isInterpreter(name)) continue;
                        listing.pid = member;
                        exe = name;
                        break;
                    }
                } else {
                    listing.bundleId = desktopIdOf(*pid);
                    exe = executableName(*pid);
                    if (desktop::isInterpreter(exe)) exe.clear();
                }
                if (!exe.empty()) listing.executable = exe;
            }
            // No name is looked for, so no answer cuts another's wait short.
            listing.name = nameOf(candidate, lookup, std::string_view("\0", 1));
            found.push_back(std::move(listing));
            return Match::NO;
        },
        UNKNOWN_PATIENCE_US, unknownLeft, ask);
    forgetNames(lookup);
    return found;
}

}  // namespace voxtrail
