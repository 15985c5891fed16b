// Many requests of many elements in flight at once, and what each answer
// puts where the reads look first. A read that crosses the bus costs a round
// trip, and one element's read makes several; one after another, most of a
// dump's time is spent waiting. `plan` lists, for one element, every request
// that its following reads would make and whose answer is neither cached nor
// remembered; `exchange` keeps many of them in flight on the connection and
// puts each answer where the read looks first (the element's memo, the
// cache), so that the reads that follow cross the bus no more. A request that
// fails or times out leaves its part to the read, which asks again as it
// always does.
#include "voxtrail/accessibility/atspi/requests_linux.h"

#include <dbus/dbus.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "voxtrail/accessibility/atspi/answers_linux.h"
#include "voxtrail/accessibility/atspi/calls_linux.h"
#include "voxtrail/accessibility/atspi/children_linux.h"
#include "voxtrail/accessibility/atspi/fresh_linux.h"
#include "voxtrail/accessibility/atspi/identifiers_linux.h"
#include "voxtrail/accessibility/atspi/memo_linux.h"
#include "voxtrail/accessibility/atspi/quiet_linux.h"
#include "voxtrail/system/system.h"

namespace voxtrail {
namespace atspi {
namespace {

// Requests kept in flight on the connections at once. Each answer costs the
// application about as much as before; what goes is the wait between them,
// and more in flight only lengthens the queue in the application, where
// every other client's request waits behind it: with 64, a new watch's first
// poll held a running watch's ticks on GTK 3 for up to 750 ms on a busy
// machine, and changes were missed. 16 read as fast (a dump of 8,000
// elements of GTK 3 in 1.0 s against 1.36 s).
constexpr size_t MAX_IN_FLIGHT = 16;
// Extents brought by a prefetch serve a read that comes this soon after it;
// a later read asks again, as what is on screen moves without events. A
// prefetch prepares a walk that follows at once, but preparing a window of
// ten thousand elements a level at a time, and walking it, takes seconds on
// a busy machine.
constexpr gint64 PREFETCHED_EXTENTS_TTL_US = 30 * G_USEC_PER_SEC;
constexpr const char* ACCESSIBLE_INTERFACE = "org.a11y.atspi.Accessible";

// The applications, by their unique bus names, that answered a request for
// all of an element's Accessible properties at once (GetAll) with an error
// other than that the element does not exist: their elements are asked for
// each property alone, as are those of a toolkit not known to answer it
// (answersPropertySets).
std::unordered_set<std::string>& noPropertySets() {
    static std::unordered_set<std::string> applications;
    return applications;
}

bool extentsYoung(const ReadMemo& memo) {
    return memo.prefetchedExtents &&
           g_get_monotonic_time() - memo.prefetchedAt < PREFETCHED_EXTENTS_TTL_US;
}

std::string roleKey(Accessible* accessible) {
    Application* app = accessible->app;
    return app && app->bus_name ? app->bus_name : "";
}

// Whether the cached interfaces name this one; nothing is asked here.
bool hasInterface(Accessible* accessible, const char* interfaceName) {
    return testCache(accessible, CACHE_INTERFACES) && listsInterface(accessible, interfaceName);
}

}  // namespace

// The requests that the reads of `names` would make of one element, leaving
// out what the cache keeps or the element's memo remembers. Only what can be
// judged from the cache is planned; the rest is left to the read.
void plan(Accessible* a, std::span<const std::string_view> names, std::vector<Request>& out) {
    ReadMemo& memo = readMemo(a);
    Kinds ahead = aheadOf(names);
    auto wants = [ahead](Kind kind) { return (ahead & kindBit(kind)) != 0; };
    bool roleCached = testCache(a, CACHE_ROLE);
    if (roleCached && a->role != ROLE_EXTENDED && wants(Kind::ROLE_DESCRIPTION) &&
        !(memo.roleTextKnown && memo.roleTextFor == a->role) && !knownRoleDescription(a, a->role))
        out.push_back({a, Kind::ROLE_DESCRIPTION});
    if (wants(Kind::TEXT) && !memo.valueKnown && valueIsCachedText(a))
        out.push_back({a, Kind::TEXT});
    if (wants(Kind::IDENTIFIER) && !memo.identifierKnown && !offersNoIdentifiers(a))
        out.push_back({a, Kind::IDENTIFIER});
    if (wants(Kind::ATTRIBUTES) && !memo.attributesKnown) out.push_back({a, Kind::ATTRIBUTES});
    if (wants(Kind::EXTENTS) && !extentsYoung(memo) &&
        !(memo.extentsPass == readPass() && memo.passExtents) && hasInterface(a, "Component"))
        out.push_back({a, Kind::EXTENTS});
    if (wants(Kind::CHILDREN) && childrenUnconfirmed(a)) out.push_back({a, Kind::CHILDREN});
    // A list not cached would be read one request at a time by the level's
    // walk, and an element that never answers would cost a timeout each.
    if (wants(Kind::CHILD_LIST) && listWanted(a) && mayList(a)) {
        if (wants(Kind::CHILD_COUNT) && !listsPassedChecks(a))
            out.push_back({a, Kind::CHILD_COUNT});
        out.push_back({a, Kind::CHILD_LIST});
    }
}

namespace {

DBusMessage* message(const Request& r) {
    Accessible* object = r.accessible;
    const char* interfaceName = ACCESSIBLE_INTERFACE;
    const char* method = nullptr;
    switch (r.kind) {
        case Kind::ROW:
            method = "GetChildAtIndex";
            break;
        case Kind::ROLE_DESCRIPTION:
            method = "GetLocalizedRoleName";
            break;
        case Kind::TEXT:
            interfaceName = "org.a11y.atspi.Text";
            method = "GetText";
            break;
        case Kind::IDENTIFIER:
        case Kind::NAME:
        case Kind::DESCRIPTION:
        case Kind::CHILD_COUNT:
            interfaceName = DBUS_INTERFACE_PROPERTIES;
            method = "Get";
            break;
        case Kind::PROPERTY_SET:
            interfaceName = DBUS_INTERFACE_PROPERTIES;
            method = "GetAll";
            break;
        case Kind::ATTRIBUTES:
            method = "GetAttributes";
            break;
        case Kind::EXTENTS:
            interfaceName = "org.a11y.atspi.Component";
            method = "GetExtents";
            break;
        case Kind::CHILDREN:
        case Kind::CHILD_LIST:
            method = "GetChildren";
            break;
        case Kind::ROLE:
            method = "GetRole";
            break;
        case Kind::STATES:
            method = "GetState";
            break;
        case Kind::INTERFACES:
            method = "GetInterfaces";
            break;
    }
    DBusMessage* m =
        dbus_message_new_method_call(object->app->bus_name, object->path, interfaceName, method);
    if (!m) return nullptr;
    bool built = true;
    if (r.kind == Kind::ROW) {
        dbus_int32_t index = r.row->index;
        built = dbus_message_append_args(m, DBUS_TYPE_INT32, &index, DBUS_TYPE_INVALID);
    } else if (r.kind == Kind::TEXT) {
        dbus_int32_t from = 0;
        dbus_int32_t to = -1;
        built = dbus_message_append_args(m, DBUS_TYPE_INT32, &from, DBUS_TYPE_INT32, &to,
                                         DBUS_TYPE_INVALID);
    } else if (r.kind == Kind::IDENTIFIER || r.kind == Kind::NAME || r.kind == Kind::DESCRIPTION ||
               r.kind == Kind::CHILD_COUNT) {
        const char* property = r.kind == Kind::IDENTIFIER    ? "AccessibleId"
                               : r.kind == Kind::NAME        ? "Name"
                               : r.kind == Kind::DESCRIPTION ? "Description"
                                                             : "ChildCount";
        built = dbus_message_append_args(m, DBUS_TYPE_STRING, &ACCESSIBLE_INTERFACE,
                                         DBUS_TYPE_STRING, &property, DBUS_TYPE_INVALID);
    } else if (r.kind == Kind::PROPERTY_SET) {
        built =
            dbus_message_append_args(m, DBUS_TYPE_STRING, &ACCESSIBLE_INTERFACE, DBUS_TYPE_INVALID);
    } else if (r.kind == Kind::EXTENTS) {
        dbus_uint32_t screen = COORD_TYPE_SCREEN;
        built = dbus_message_append_args(m, DBUS_TYPE_UINT32, &screen, DBUS_TYPE_INVALID);
    }
    if (!built) {
        dbus_message_unref(m);
        return nullptr;
    }
    return m;
}

// Whether the request asks for a list of children, their count or a child.
bool asksList(const Request& r) {
    return r.kind == Kind::ROW || r.kind == Kind::CHILDREN || r.kind == Kind::CHILD_LIST ||
           r.kind == Kind::CHILD_COUNT;
}

// The question a request asks, as a timeout of its own leaves it alone
// (questionQuiet); none for the lists, which are left alone together.
const char* questionOf(const Request& r) {
    switch (r.kind) {
        case Kind::ROLE_DESCRIPTION:
            return "GetLocalizedRoleName";
        case Kind::TEXT:
            return "GetText";
        case Kind::IDENTIFIER:
            return "AccessibleId";
        case Kind::ATTRIBUTES:
            return "GetAttributes";
        case Kind::EXTENTS:
            return "GetExtents";
        case Kind::PROPERTY_SET:
            return "GetAll";
        case Kind::NAME:
            return "Name";
        case Kind::DESCRIPTION:
            return "Description";
        case Kind::ROLE:
            return "GetRole";
        case Kind::STATES:
            return "GetState";
        case Kind::INTERFACES:
            return "GetInterfaces";
        default:
            return nullptr;
    }
}

bool mayAsk(const Request& r) {
    return asksList(r) ? mayList(r.accessible)
                       : mayCall(r.accessible) && !questionQuiet(r.accessible, questionOf(r));
}

bool send(Request& r) {
    if (!mayAsk(r)) return false;
    DBusMessage* m = message(r);
    if (!m) return false;
    r.sentAt = g_get_monotonic_time();
    r.bus = r.accessible->app->bus;
    std::optional<dbus_uint32_t> serial = sendCall(r.bus, m);
    dbus_message_unref(m);
    if (serial) r.serial = *serial;
    return serial.has_value();
}

// The same record of the answer as readIdentifier() makes for its own.
void takeIdentifier(Accessible* a, ReadMemo& memo, std::optional<std::string> got,
                    bool unsupported) {
    noteIdentifierAnswer(a, !unsupported);
    memo.identifierReadAt = identifierReadStamp(true);
    memo.identifierKnown = true;
    memo.identifier.reset();
    if (got && !got->empty()) memo.identifier = std::move(*got);
}

void takeExtents(DBusMessage* reply, ReadMemo& memo) {
    memo.prefetchedExtents = extentsInReply(reply);
    memo.prefetchedAt = g_get_monotonic_time();
}

// A text property that the cache keeps, put where its getter would put it.
// One already cached is kept: the application's events keep it current.
void takeCachedText(Accessible* a, Cache flag, const std::optional<std::string>& text) {
    if (!text || testCache(a, flag)) return;
    char*& field = flag == CACHE_NAME ? a->name : a->description;
    g_free(field);
    field = g_strdup(text->c_str());
    addCache(a, flag);
}

void takePropertySet(DBusMessage* reply, Request& r, ReadMemo& memo) {
    std::optional<AccessibleProperties> got = accessiblePropertiesIn(reply);
    if (!got) return;
    takeCachedText(r.accessible, CACHE_NAME, got->name);
    takeCachedText(r.accessible, CACHE_DESCRIPTION, got->description);
    // An id already known is checked by its read, which notes a change.
    if (got->accessibleId && !memo.identifierKnown)
        takeIdentifier(r.accessible, memo, std::move(got->accessibleId), false);
    r.childCount = got->childCount;
}

void takeChildren(DBusMessage* reply, Accessible* a) {
    std::vector<Accessible*> children = childrenInReply(reply);
    confirmChildren(a, children);
}

// Gives a row's handle its element, as resolveDeferred() would have: the
// parent remembers the row, and the handle lets go of the parent. An answer
// that names no element leaves the handle naming nothing, as there.
void takeRow(DBusMessage* reply, ElementImpl& handle) {
    Accessible* child = nullptr;
    if (reply && signatureIs(reply, "(so)")) child = elementInReply(reply);
    std::vector<Accessible*>& rows = childrenMemo(handle.parent).rows;
    size_t index = size_t(handle.index);
    if (child && index < rows.size() && !rows[index]) rows[index] = ref(child);
    handle.accessible = child;
    unref(handle.parent);
    handle.parent = nullptr;
}

// Puts one answer where the reads look for it. An error answer is judged as
// callElement() judges it; a timeout quiets the application.
void take(Request& r, DBusMessage* reply) {
    Accessible* a = r.accessible;
    ReadMemo& memo = readMemo(a);
    bool refused = dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_ERROR;
    // A row whose question failed is not asked for again by its handle, as
    // with resolveDeferred(); a timeout still quiets the application below.
    if (r.kind == Kind::ROW) takeRow(refused ? nullptr : reply, *r.row);
    if (refused) {
        const char* name = dbus_message_get_error_name(reply);
        std::string_view errorName = name ? name : "";
        if (errorName == DBUS_ERROR_UNKNOWN_OBJECT) noteVanished(a);
        if (r.kind == Kind::IDENTIFIER && identifierUnsupported(errorName))
            takeIdentifier(a, memo, std::nullopt, true);
        // A bridge without GetAll answers so for every element.
        if (r.kind == Kind::PROPERTY_SET && errorName != DBUS_ERROR_UNKNOWN_OBJECT &&
            !roleKey(a).empty())
            noPropertySets().insert(roleKey(a));
        GError* error = nullptr;
        setNoAnswer(error);
        noteRequest(a, error, r.sentAt, requestTimeoutMs(), asksList(r), questionOf(r));
        failed(error);
        return;
    }
    if (asksList(r) && r.kind != Kind::CHILD_COUNT) noteListAnswered(a);
    switch (r.kind) {
        case Kind::ROW:
            break;
        case Kind::ROLE_DESCRIPTION:
            if (signatureIs(reply, "s"))
                if (std::optional<std::string> text = textIn(reply))
                    noteRoleDescription(a, a->role, *text);
            break;
        case Kind::TEXT:
            if (signatureIs(reply, "s"))
                if (std::optional<std::string> text = textIn(reply)) {
                    memo.valueKnown = true;
                    memo.value = AxValue{std::move(*text)};
                }
            break;
        case Kind::IDENTIFIER:
            if (signatureIs(reply, "v"))
                if (std::optional<std::string> text = textIn(reply))
                    takeIdentifier(a, memo, std::move(text), false);
            break;
        case Kind::ATTRIBUTES:
            if (signatureIs(reply, "a{ss}")) recordAttributes(reply, memo);
            break;
        case Kind::EXTENTS:
            if (signatureIs(reply, "(iiii)")) takeExtents(reply, memo);
            break;
        case Kind::CHILDREN:
            if (signatureIs(reply, "a(so)")) takeChildren(reply, a);
            break;
        case Kind::PROPERTY_SET:
            if (signatureIs(reply, "a{sv}")) takePropertySet(reply, r, memo);
            break;
        case Kind::NAME:
        case Kind::DESCRIPTION:
            if (signatureIs(reply, "v"))
                takeCachedText(a, r.kind == Kind::NAME ? CACHE_NAME : CACHE_DESCRIPTION,
                               textIn(reply));
            break;
        case Kind::CHILD_COUNT:
            if (signatureIs(reply, "v")) childrenMemo(a).countedChildren = countIn(reply);
            break;
        case Kind::ROLE:
            if (signatureIs(reply, "u")) {
                a->role = Role(unsignedIn(reply).value_or(ROLE_INVALID));
                addCache(a, CACHE_ROLE);
            }
            break;
        case Kind::STATES:
            if (signatureIs(reply, "au"))
                if (std::optional<uint64_t> states = statesIn(reply)) takeStates(a, *states);
            break;
        case Kind::INTERFACES:
            if (signatureIs(reply, "as")) takeInterfaces(a, reply);
            break;
        case Kind::CHILD_LIST:
            if (signatureIs(reply, "a(so)")) {
                std::vector<Accessible*> children = childrenInReply(reply);
                takeListed(a, children);
            }
            break;
    }
}

// Waits for the oldest request in flight and takes its answer. A request to
// an application that went quiet meanwhile (another request timed out) is
// given up without waiting for more than has already come; one that timed
// out quiets the application.
void collect(Request& r) {
    bool waits = mayAsk(r);
    gint64 deadline = waits ? r.sentAt + gint64(requestTimeoutMs()) * 1000 : 0;
    if (DBusMessage* reply = awaitCall(r.bus, r.serial, deadline)) {
        take(r, reply);
        dbus_message_unref(reply);
    } else if (waits) {
        if (r.kind == Kind::ROW) takeRow(nullptr, *r.row);
        GError* error = nullptr;
        setNoAnswer(error);
        noteRequest(r.accessible, error, r.sentAt, requestTimeoutMs(), asksList(r), questionOf(r));
        failed(error);
    }
    r.bus = nullptr;
}

}  // namespace

std::optional<std::string> knownRoleDescription(Accessible* accessible, Role role) {
    const ReadMemo* memo = existingReadMemo(accessible);
    if (!memo || !memo->localizedRole || memo->localizedRoleFor != role) return std::nullopt;
    return memo->localizedRole;
}

void noteRoleDescription(Accessible* accessible, Role role, const std::string& text) {
    ReadMemo& memo = readMemo(accessible);
    memo.localizedRole = text;
    memo.localizedRoleFor = role;
}

std::optional<Rect> takePrefetchedExtents(ReadMemo& memo) {
    std::optional<Rect> rect;
    if (extentsYoung(memo)) rect = memo.prefetchedExtents;
    memo.prefetchedExtents.reset();
    return rect;
}

// Sends the requests, with up to MAX_IN_FLIGHT on the way at once, and takes
// each answer as it comes, in the order sent among those that have come:
// one request whose answer does not come (a method an element's bridge never
// answers) holds up neither the others in flight nor the sending of the
// next, and many such requests wait out their timeouts together. Answers of
// one element are taken in the order asked, as a count is taken before the
// list it checks. Past the deadline nothing more is sent; false when that
// left requests unsent.
bool exchange(std::vector<Request>& requests, double deadline) {
    // While none of the answers in flight has come, the oldest is waited for
    // this long at a time before the others are looked at again.
    constexpr gint64 WAIT_SLICE_US = 10 * 1000;
    std::vector<Request*> inFlight;
    std::vector<Accessible*> waiting;
    size_t next = 0;
    bool cut = false;
    while (next < requests.size() || !inFlight.empty()) {
        if (deadline != NO_DEADLINE && next < requests.size() && monotonicSeconds() >= deadline) {
            requests.resize(next);
            cut = true;
        }
        while (next < requests.size() && inFlight.size() < MAX_IN_FLIGHT) {
            Request& r = requests[next++];
            if (send(r)) inFlight.push_back(&r);
        }
        if (inFlight.empty()) continue;
        waiting.clear();
        size_t left = 0;
        for (Request* r : inFlight) {
            bool behind = std::find(waiting.begin(), waiting.end(), r->accessible) != waiting.end();
            if (!behind && callAnswered(r->bus, r->serial)) {
                collect(*r);
                continue;
            }
            waiting.push_back(r->accessible);
            inFlight[left++] = r;
        }
        bool took = left < inFlight.size();
        inFlight.resize(left);
        if (took || inFlight.empty()) continue;
        // Nothing has come: the oldest is given up once its time is over
        // (or its application or element has gone quiet meanwhile), else
        // waited for a little.
        Request& oldest = *inFlight.front();
        gint64 limit = oldest.sentAt + gint64(requestTimeoutMs()) * 1000;
        gint64 now = g_get_monotonic_time();
        if (now >= limit || !mayAsk(oldest)) {
            collect(oldest);
            inFlight.erase(inFlight.begin());
            continue;
        }
        waitForCall(oldest.bus, oldest.serial, std::min(limit, now + WAIT_SLICE_US));
    }
    return !cut;
}

bool refusesPropertySets(Accessible* accessible) {
    return noPropertySets().count(roleKey(accessible)) > 0;
}

}  // namespace atspi
}  // namespace voxtrail
