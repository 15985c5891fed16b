// What the AT-SPI2 backend files share below the accessibility seam. Each
// file has one job: ax_linux.cpp talks to the bus (connection, timeouts)
// and defines the seam's operations; trust_linux.cpp the accessibility
// switch; registry_linux.cpp and sandbox_linux.cpp find applications;
// read_linux.cpp reads one element and children_linux.cpp its children;
// calls_linux.cpp keeps many requests in flight on one connection;
// batch_linux.cpp prepares the reads of many elements at once;
// fresh_linux.cpp keeps what is remembered of elements current, with
// checks_linux.cpp, bounds_linux.cpp, toolkit_linux.cpp, stamps_linux.cpp and
// identifiers_linux.cpp (they share fresh_linux.h).
#pragma once

#include <dbus/dbus.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "voxtrail/accessibility/atspi/answers_linux.h"
#include "voxtrail/accessibility/atspi/client_linux.h"
#include "voxtrail/accessibility/ax.h"

namespace voxtrail {

// An element handle: one reference to an element's record, or none for an
// application that could not be found (every read of it fails). A child of
// an element that manages its descendants (a large tree view) is named by
// its parent and index until it is first read: the application makes an
// object for each row it is asked about, so only the rows a walk reaches
// are asked for.
struct ElementImpl {
    atspi::Accessible* accessible = nullptr;
    bool application = false;
    atspi::Accessible* parent = nullptr;
    int index = -1;
};

namespace atspi {

inline constexpr int DEFAULT_TIMEOUT_MS = 500;
// The wait for an application's first answers: its name, asked by a lookup,
// and the first listing of its windows. One that has just started may take
// a moment, and one met for the first time may still be sending its bulk
// cache, which can be megabytes.
inline constexpr int FIRST_ANSWER_TIMEOUT_MS = 2000;

// A reference to an element's record, given back when the holder goes.
struct Unref {
    void operator()(Accessible* accessible) const { unref(accessible); }
};
using HeldAccessible = std::unique_ptr<Accessible, Unref>;
// A D-Bus message, given back when the holder goes.
struct UnrefMessage {
    void operator()(DBusMessage* message) const { dbus_message_unref(message); }
};
using HeldMessage = std::unique_ptr<DBusMessage, UnrefMessage>;

// What is remembered of one element between reads, kept with the element's
// record. Each group is filled by a successful read and dropped by
// the event that announces its change, or by age where no event does.
struct Memo {
    bool identifierKnown = false;
    gint64 identifierReadAt = 0;
    std::optional<std::string> identifier;
    bool attributesKnown = false;
    std::optional<std::string> domId;
    std::optional<std::string> domClass;
    bool valueKnown = false;
    std::optional<AxValue> value;
    bool roleTextKnown = false;
    Role roleTextFor = ROLE_INVALID;
    std::string roleName;
    std::string roleDescription;
    // The localized role name that a batch brought for the element's role.
    // It is asked of each element: a toolkit may name one role in several
    // ways (GTK 4 says "tab panel" and "group" for two panels).
    std::optional<std::string> localizedRole;
    Role localizedRoleFor = ROLE_INVALID;
    std::optional<int32_t> pid;
    // The application answered that the element does not exist.
    bool vanished = false;
    // For an application: its windows were listed once.
    bool windowsListed = false;
    // A request to the element timed out while its application still
    // answered others: nothing crosses the bus to the element until then,
    // and each further timeout doubles the span (as Quiet does for a whole
    // application).
    gint64 quietUntil = 0;
    gint64 quietSpanUs = 0;
    // The same for single questions (a method, or a property by its name)
    // that timed out while the element answered others: a bridge may answer
    // its description or role name late, or never, and its name at once,
    // which is then still read.
    struct QuietQuestion {
        std::string question;
        gint64 until = 0;
        gint64 spanUs = 0;
    };
    std::vector<QuietQuestion> quietQuestions;
    // The same for the element's list of children alone (its children, their
    // count, a child by index): a bridge may never answer that one question
    // while it answers every other of the element, which is then still read.
    gint64 listsQuietUntil = 0;
    gint64 listsQuietSpanUs = 0;
    // For a window: when its child counts were last checked, the elements
    // that can hold children as listed at the start of this round of checks,
    // where the next check starts, how many rounds began, and whether this
    // round changed a list.
    gint64 windowCheckedAt = 0;
    std::vector<HeldAccessible> containers;
    size_t checkCursor = 0;
    unsigned checkRound = 0;
    bool listsChanged = false;
    // For a window: the elements in its cached tree whose lists of children
    // were not cached at the last walk for the stamps (stampWindow).
    std::vector<HeldAccessible> unlisted;
    // The child count question to this element, made once and copied for
    // every check (a copy costs a fraction of making one anew).
    HeldMessage countQuestion;
    // The cached list of children was taken from the element's own answer.
    bool childrenConfirmed = false;
    // The element listed more children than are kept in the cache, so its
    // list is read anew by every pass (Backend::readPass); the list of this
    // pass serves its other reads in the same pass.
    bool listTooLong = false;
    std::vector<HeldAccessible> passChildren;
    uint64_t childrenPass = 0;
    // The child count a batch asked for just before the list it checks.
    std::optional<int32_t> countedChildren;
    // For an element that manages its descendants: the rows asked for so
    // far, by index (each holding a reference, or null when not asked for
    // yet), for as long as the element's child count stays and no event
    // announces a change of its children.
    std::vector<Accessible*> rows;
    // The generation of the last change noted for this element or for any
    // element below it (noteChanged).
    uint64_t changedAt = 0;
    // What the cached tree below the element looked like at the walk of the
    // round given by stampedAt (stampWindow): its shape, and the cached
    // properties and changes of every element in it. Valid until the next
    // round of walks.
    uint64_t subtreeHash = 0;
    uint64_t stampedAt = 0;
    // The walk for the stamps that last entered the element.
    uint64_t walkedIn = 0;
    // When the walk last asked for the cached properties that the element
    // lacked (completeCache).
    gint64 completedAt = 0;
    // The extents asked for ahead of the read of AXPosition by a prefetch
    // (batch_linux.cpp), and when they came; the read takes them once.
    std::optional<Rect> prefetchedExtents;
    gint64 prefetchedAt = 0;
    // The extents read in the pass of that number (Backend::readPass), for
    // the element's later frame reads in the same pass: the AXSize read after
    // AXPosition, and the element met again.
    std::optional<Rect> passExtents;
    uint64_t extentsPass = 0;
};

// A request to an application that timed out makes every further request to
// it that would cross the bus give up at once for a while, so that a tick
// against an application whose main loop is blocked costs one timeout, not
// one per element. Each further timeout doubles the while, up to a limit.
struct Quiet {
    gint64 until = 0;
    gint64 spanUs = 0;
};

struct Backend {
    bool started = false;
    bool reachable = false;
    int timeoutMs = DEFAULT_TIMEOUT_MS;
    std::unordered_map<Application*, Quiet> quiet;
    // Per application and question: a question that timed out for two of
    // its elements while the application answered others at once is left
    // alone for all of its elements (a bridge that answers a method late
    // answers it late everywhere), as Memo::quietQuestions for one.
    struct QuietQuestion {
        Quiet quiet;
        Accessible* lastElement = nullptr;
        gint64 lastAtUs = 0;
    };
    std::map<std::pair<Application*, std::string>, QuietQuestion> quietQuestions;
    // Per application: how many of its GetChildren answers matched its own
    // child count, or -1 once one did not.
    std::unordered_map<Application*, int> childListChecks;
    // Per application, by its unique bus name (which the bus never gives to
    // another connection, unlike the address of a freed application record):
    // how many of its elements answered that they have no accessible id
    // property at all, or -1 once one answered with an id.
    std::unordered_map<std::string, int> identifierRefusals;
    // Per application, by its unique bus name: how many records the client
    // kept for it after the last sweep of those out of its cached tree.
    std::unordered_map<std::string, guint> sweptSizes;
    // The applications, by their unique bus names, that answered a request
    // for all of an element's Accessible properties at once (GetAll) with an
    // error other than that the element does not exist: their elements are
    // asked for each property alone, as are those of a toolkit not known to
    // answer it (answersPropertySets).
    std::unordered_set<std::string> noPropertySets;
    // Per application, by its unique bus name, once it said its toolkit's
    // name: whether it is a browser engine, which announces every change of
    // its children, and whether it is GTK, which announces the new bounds of
    // every element laid out again; else when it may be asked again.
    // And whether its bridge answers a request for all of an element's
    // Accessible properties at once (GetAll).
    struct Toolkit {
        bool known = false;
        bool browser = false;
        bool layout = false;
        bool propertySets = false;
        gint64 askAgainAt = 0;
    };
    std::unordered_map<std::string, Toolkit> toolkits;
    // The elements that announced new bounds since the last tick, each once,
    // whose child counts are checked first (checkMoved); only those of the
    // application whose windows the last tick refreshed are kept.
    std::vector<HeldAccessible> moved;
    std::unordered_set<Accessible*> movedSet;
    Application* refreshedApp = nullptr;
    // The budget of announced bounds (noteBounds): its tokens and when they
    // were last refilled; whether it ran out since the last tick; and
    // whether voxtrail stopped listening for bounds, until when.
    double boundsTokens = 0;
    gint64 boundsRefilledAt = 0;
    bool boundsOverBudget = false;
    bool boundsMuted = false;
    gint64 boundsRestUntil = 0;
    // Counts the changes noted by noteChanged.
    uint64_t generation = 0;
    // Counts what may have changed the cache without an event that
    // noteChanged saw: requests whose answers are cached, lists and
    // properties put into the cache, and reads of elements (noteActivity).
    // With the generation, it tells the walks for the stamps whether there
    // is anything new to walk for (startStamps): the sum as last seen, and
    // when it last moved.
    uint64_t activity = 0;
    uint64_t activitySeen = 0;
    gint64 activeAtUs = 0;
    // Elements whose place in their parents' cached lists is looked at in
    // the next tick (placeQueued): those that said they finished loading,
    // and those that the application said no longer exist.
    std::vector<HeldAccessible> misplaced;
    // Counts the rounds of walks of the windows' cached trees, when the last
    // began, and whether the windows refreshed now are walked.
    uint64_t stampTick = 1;
    // Counts the walks of single windows for their stamps.
    uint64_t stampWalks = 0;
    // Counts the passes over an application's windows: each dump, and each
    // tick of a watch, starts by listing them.
    uint64_t readPass = 0;
    gint64 stampedAtUs = 0;
    bool stamping = false;
};

Backend& backend();

// Marks an element that its application says does not exist: nothing more
// is asked of it, and its parent's cached list, should it still hold the
// element, is read again at the next tick.
void noteVanished(Accessible* accessible);

// Notes that the cache may have changed, so that the walks for the
// stamps go on for a while.
inline void noteActivity() { ++backend().activity; }

// Connects to the accessibility bus once; false when it cannot be reached.
bool ensureStarted();
// Whether the environment names a session bus or an accessibility bus; the
// session bus alone.
bool environmentHasBus();
bool sessionBusConfigured();
// Puts the launcher's answer for the accessibility bus's address where the
// client looks for it (trust_linux.cpp).
void adoptLauncherAddress();
bool busConnected();
// Gives a request that failed without saying so an error of its own.
void setNoAnswer(GError*& error);
// A GError is consumed here; true when there was one.
bool failed(GError*& error);

Memo& memoOf(Accessible* accessible);
Memo* existingMemo(Accessible* accessible);

// Whether the element's application has left the bus.
bool gone(Accessible* accessible);
bool cached(Accessible* accessible, Cache flag);
// Whether a request can be addressed to the element at all: its
// application's bus name and its path are valid.
bool addressable(Accessible* accessible);
// Whether a request that crosses the bus may be made to this element's
// application now.
bool mayCall(Accessible* accessible);
// Whether the element's whole application timed out a request and is left
// alone for now (Quiet), as an application whose main loop is stuck.
bool applicationQuiet(Accessible* accessible);
// Whether a request for the element's list of children, its child count or
// one child may cross the bus now: as mayCall(), and the element's lists are
// not being left alone after a timeout of their own.
bool mayList(Accessible* accessible);
// Notes that the element answered with its list of children, or one child:
// its lists are no longer left alone. A count alone does not count, as a
// bridge can answer the count and never the list.
void noteListAnswered(Accessible* accessible);
// A property that the cache keeps: read from the cache, else over the bus
// when the application is not known to be stuck.
bool mayRead(Accessible* accessible, Cache flag);

// Notes the outcome of one request that crossed the bus, made at `startUs`
// with this timeout. A request that took the whole timeout, or whose
// application left the bus meanwhile, is given an error here; a timeout also quiets the
// application, or only the element (or, for a request of its list of children, `list`, only its
// lists) when the application still answers at once.
void noteRequest(Accessible* accessible, GError*& error, gint64 startUs, int timeoutMs,
                 bool list = false, const char* question = nullptr);
// Whether this question to the element is being left alone after a timeout
// of its own (Memo::quietQuestions).
bool questionQuiet(Accessible* accessible, const char* question);

// Sends one method call to the element's application and waits for its
// answer, up to the timeout, reading the connection meanwhile. The reply is
// handed back, owned by the caller, only when it came in time, is no error
// and has the expected signature; otherwise the failure is noted
// (noteRequest) and the result is null. Arguments as for dbus_message_append_args.
DBusMessage* callElement(Accessible* accessible, const char* interfaceName, const char* method,
                         const char* signature, int firstArgType, ...);
// The question org.freedesktop.DBus.Properties.Get for one property of an
// object of the application on `busName`; null when it cannot be made.
DBusMessage* propertyQuestion(const char* busName, const char* path, const char* interfaceName,
                              const char* property);
// A property of the element, by org.freedesktop.DBus.Properties.Get; the
// reply's variant holds a value of the given signature. When the
// application answered with an error and `errorName` is given, it receives
// the error's name.
DBusMessage* elementProperty(Accessible* accessible, const char* interfaceName,
                             const char* property, const char* signature,
                             std::string* errorName = nullptr);
// The text of a reply whose first argument is a text, or a variant holding
// one; the reply is released.
std::optional<std::string> takeReplyText(DBusMessage* reply);

std::optional<std::string> readName(Accessible* accessible);
Element wrap(Accessible* accessible, bool application);
// A handle of the parent's child at `index`, asked for when first read; it
// takes a reference of its own to the parent.
Element wrapDeferred(Accessible* parent, int index);
// Gives a deferred handle its element: the row remembered by the parent, else
// asked of the parent once; false when the handle names no element.
bool resolveDeferred(ElementImpl& element);
// Drops the rows remembered for an element that manages its descendants.
void forgetRows(Memo& memo);
// Sets the cache mask on an application root.
void prepareApplication(Accessible* app);

// Reading one element (read_linux.cpp).
int32_t readAttribute(const ElementImpl& element, std::string_view name,
                      std::optional<AxValue>& value);
bool readable(const Element& element);
// Starts a pass over the application's windows (axRefresh): takes what the
// bus brought, lists the windows, asks those that lack them for their object
// attributes, and runs each window's refresh (refreshWindow).
void refreshApplication(Accessible* app);

// Freshness (fresh_linux.cpp and its neighbours, fresh_linux.h).
// What an event says, as events_linux.cpp read it: its type
// ("object:children-changed:add"), the element it is about and its first
// number.
struct Event {
    const char* type = nullptr;
    Accessible* source = nullptr;
    int detail1 = 0;
};
void onEvent(const Event* event);
// Notes that what is read from the element may have changed: it and every
// element above it get a new stamp.
void noteChanged(Accessible* accessible);
// The element's children: from the cache when it keeps them, else
// in one request. Each entry carries a reference of its own.
std::optional<std::vector<Accessible*>> childrenOf(Accessible* accessible);

// Records the DOM id and classes of a GetAttributes answer in the memo
// (read_linux.cpp); the answer stays the caller's.
void recordAttributes(DBusMessage* reply, Memo& memo);

// Reading children over the bus (children_linux.cpp).
// The element an (so) answer names, with a reference of its own; null for
// the null path and for an element of another application than the one
// that answered. The answer stays the caller's.
Accessible* elementInReply(DBusMessage* reply);
// The elements an a(so) answer names, each with a reference of its own,
// only those of the application that answered unless `anyApplication` (the
// registry's list of applications). The answer stays the caller's.
std::vector<Accessible*> childrenInReply(DBusMessage* reply, bool anyApplication = false);
// Asks the application for the element's children, or their number, in one
// request.
std::optional<std::vector<Accessible*>> requestChildren(Accessible* accessible);
std::optional<int> requestChildCount(Accessible* accessible);
// The rectangle in a GetExtents answer, whose (iiii) signature the caller
// checked; the answer stays the caller's.
Rect extentsInReply(DBusMessage* reply);
// Whether the element's interfaces name this one ("Text"): the cached
// ones, else asked for once.
bool listsInterface(Accessible* accessible, const char* interfaceName);
// Whether a list names the same children, in the same order, as the cached
// one.
bool sameChildren(Accessible* parent, const std::vector<Accessible*>& listed);
void releaseAll(std::vector<Accessible*>& list);
// A list of children longer than this is not kept in the cache. A list that
// is not kept is read, with everything below it, at every poll: a browser
// whose bulk cache lacks the page (Chromium started without its own
// accessibility flag never has it) lists a meeting's chat of a few thousand
// messages that way, which cost a poll ten times what the rest of the page
// did. Lists are kept current by events and checks whatever their length.
inline constexpr size_t MAX_KEPT_CHILDREN = 20000;
// The most children of one element that are listed, whether the rows of a
// view that manages its descendants or the entries of one answer: twice
// what a dump reads by default.
inline constexpr int MAX_LISTED_ROWS = 100000;
// Roles whose elements never hold children that matter.
bool cannotHoldChildren(Accessible* accessible);
// An element that manages its descendants (a large list or tree view) has
// children that this backend does not keep.
bool managesDescendants(Accessible* accessible);
// Puts the children into the cache in place of what it had; the
// entries keep the references they came with.
void installChildren(Accessible* parent, const std::vector<Accessible*>& children);
// Reads the element's children again into the cache.
void replaceCachedChildren(Accessible* parent);
// For an element that manages its descendants and whose children are not
// cached: how many children it has, asked in one request; absent for every
// other element, whose children childrenOf() gives.
std::optional<int> deferredChildCount(Accessible* accessible);
// The element's parent, with a reference of its own: the cached one, else
// asked for in one request; null when it has none or did not answer.
Accessible* requestParent(Accessible* accessible);
// The parent's child at `index`, asked for in one request.
Accessible* requestChildAt(Accessible* parent, int index);
// Brings the cached tree below a window up to date with the
// application's live tree, as far as this tick's share of checks goes, then,
// in a round of stamps, gives every element of it its stamp (stampWindow).
void refreshWindow(Accessible* window);
// Starts a new round of stamps when the last is old enough: the windows
// refreshed after it are then walked again.
void startStamps();
// Whether the remembered accessible id is still young enough to be used.
bool identifierFresh(Accessible* accessible, const Memo& memo);
// The time to note for an accessible id read now; `first` for an element
// whose id was never read.
gint64 identifierReadStamp(bool first);
// Whether the D-Bus error with this name says that the application has no
// accessible id property at all (rather than that a request failed).
bool identifierUnsupported(std::string_view errorName);
// Notes that an element of the application answered its accessible id
// request with an id (possibly empty), or that it has no such property.
void noteIdentifierAnswer(Accessible* accessible, bool supported);
// Whether the application is known to offer no accessible ids, so that none
// of its elements need be asked.
bool offersNoIdentifiers(Accessible* accessible);

// Many requests in flight on one connection (calls_linux.cpp). A request is
// sent with sendCall, which gives its serial, and its answer taken with
// awaitCall, which dispatches what the connection receives until the answer
// is there or the deadline (monotonic, in microseconds) has passed; the
// answer is then the caller's, null when none came. forgetCall gives up a
// request that is not waited for.
std::optional<dbus_uint32_t> sendCall(DBusConnection* bus, DBusMessage* message);
DBusMessage* awaitCall(DBusConnection* bus, dbus_uint32_t serial, gint64 deadlineUs);
void forgetCall(DBusConnection* bus, dbus_uint32_t serial);
// Sends a request whose answer is handed to `take` when it is dispatched,
// if that is before the deadline; expireHandlers gives up those past it.
bool sendCallThen(DBusConnection* bus, DBusMessage* message, std::function<void(DBusMessage*)> take,
                  gint64 deadlineUs);
void expireHandlers(gint64 nowUs);
// Waits until the answer to a request has come or the deadline has passed,
// and says which; the answer stays for awaitCall, and a request whose
// answer did not come is still waited for.
bool waitForCall(DBusConnection* bus, dbus_uint32_t serial, gint64 deadlineUs);
// Whether the answer to a request has come, from what the connection has
// already read; nothing is waited for.
bool callAnswered(DBusConnection* bus, dbus_uint32_t serial);

// Reading many elements at once (batch_linux.cpp).
// The localized name of the element's role, when a batch brought it.
std::optional<std::string> knownRoleDescription(Accessible* accessible, Role role);
void noteRoleDescription(Accessible* accessible, Role role, const std::string& text);
// The extents a prefetch brought for the element's next AXPosition read, if
// still young; they are handed out once.
std::optional<Rect> takePrefetchedExtents(Memo& memo);
// Whether readValue reads the element's text, judged from the cache
// alone (read_linux.cpp); false when the role or interfaces are not cached.
bool valueIsCachedText(Accessible* accessible);
// Takes a GetChildren answer as the element's confirmed list of children,
// as childrenOf() does for its first read (children_linux.cpp); the entries'
// references are released.
void confirmChildren(Accessible* accessible, std::vector<Accessible*>& listed);
// Whether childrenOf() would ask the element for its own list before taking
// the cached one.
bool childrenUnconfirmed(Accessible* accessible);
// Whether the application's lists of children have matched their counts
// often enough to be taken as they come, without a count beside them.
bool listsPassedChecks(Accessible* accessible);
// Whether a list of `listed` children that the element gave may be put into
// the cache as it is: its application's lists passed their checks, or the
// count asked just before it (Memo::countedChildren) matches, which counts as
// one more check passed; a count that does not match fails the application's
// checks for good, as a read's would.
bool listMatchesCount(Accessible* accessible, size_t listed);
// Whether a read of the element would ask for its list of children: it can
// hold children, the list is not cached, and it is not one kept out of the
// cache for its length.
bool listWanted(Accessible* accessible);
// Asks for the object attributes of these elements, all in flight at once,
// and remembers them (Memo::domId); one that does not answer in time is left
// alone for a while, as after any timeout.
void requestAttributes(const std::vector<Accessible*>& elements);
// Asks, many requests in flight, for the lists of children of these
// elements that a read would ask for (listWanted) and may ask now. A list is
// put into the cache as a read would put it (listMatchesCount). An element
// that does not answer in time is left alone for a while, as after any
// timeout, so that many such elements cost one wait together rather than
// one each.
void requestLists(const std::vector<Accessible*>& elements);
// Asks, many requests in flight, for what the bulk cache would have
// held of these elements and of the elements below them (name, description,
// role, states, interfaces, lists of children), up to `limit` elements, and
// puts it into the cache.
void fillUncached(const std::vector<Accessible*>& elements, size_t limit);
// The first step of that fill alone, for these elements only: the name,
// description, role, states and interfaces that the cache does not hold. The
// name and description come with the accessible id, when not known yet, in
// one request where the application answers it.
void fillProperties(const std::vector<Accessible*>& elements);

// Whether the element's application is known to answer a request for all of
// an element's Accessible properties at once (toolkit_linux.cpp); asks the
// application for its toolkit once.
bool answersPropertySets(Accessible* accessible);

// Applications (registry_linux.cpp).
// Whether the connection with this unique name is on the accessibility bus.
// The first question about a name asks the bus once and from then on
// listens for its departure, so that the question costs no request at a
// watch tick. When it cannot be told, the connection counts as present.
bool connectionPresent(const std::string& name);
std::optional<int32_t> processId(Accessible* app);

}  // namespace atspi
}  // namespace voxtrail
