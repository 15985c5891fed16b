// Reading an element's children: from the cache, else over the bus in
// one request, or one request a child for a toolkit whose whole answers
// cannot be trusted; putting a list read over the bus into the cache;
// and the rows of a view that manages its descendants, asked for as read.
// How long such a list is trusted is fresh_linux.cpp's concern.
#include "voxtrail/accessibility/atspi/children_linux.h"

#include <dbus/dbus.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "voxtrail/accessibility/atspi/answers_linux.h"
#include "voxtrail/accessibility/atspi/batch_linux.h"
#include "voxtrail/accessibility/atspi/calls_linux.h"
#include "voxtrail/accessibility/atspi/memo_linux.h"
#include "voxtrail/accessibility/atspi/quiet_linux.h"
#include "voxtrail/accessibility/atspi/read_linux.h"
#include "voxtrail/accessibility/atspi/stamps_linux.h"
#include "voxtrail/accessibility/atspi/toolkit_linux.h"

namespace voxtrail {
namespace atspi {
namespace {

// How many GetChildren answers of an application are checked against its
// child count before its answers are taken as they come.
constexpr int CHILD_LIST_CHECKS = 50;
// The most elements one fill below a list asks for: a poll's budget.
constexpr size_t FILL_LIMIT = 8000;
// How long a browser is given to build its pages after the first request
// for object attributes, and how often a list that holds an empty page is
// asked again meanwhile (awaitPage).
constexpr gint64 PAGE_BUILD_US = 3 * G_USEC_PER_SEC;
constexpr gulong PAGE_POLL_US = 50 * 1000;

// Per application: how many of its GetChildren answers matched its own
// child count, or -1 once one did not.
int& listChecks(Application* app) {
    static std::unordered_map<Application*, int> checks;
    return checks[app];
}

}  // namespace

namespace {

// Whether an element an answer names is the answering application's own. An
// application's tree holds only its own elements: one that lists the
// registry, the bus or another application among its children would have
// their trees read as its own.
bool ownElement(DBusMessage* reply, const NamedElement& named, bool anyApplication) {
    const char* sender = dbus_message_get_sender(reply);
    return anyApplication || (sender && std::strcmp(sender, named.busName) == 0);
}

}  // namespace

Accessible* elementInReply(DBusMessage* reply) {
    std::optional<NamedElement> named = namedElementIn(reply);
    return named && ownElement(reply, *named, false) ? refAccessible(named->busName, named->path)
                                                     : nullptr;
}

std::vector<Accessible*> childrenInReply(DBusMessage* reply, bool anyApplication) {
    std::vector<Accessible*> children;
    namedElementsIn(reply, [&](const NamedElement& named) {
        // A list is taken up to MAX_LISTED_ROWS entries, whatever its length.
        if (children.size() >= size_t(MAX_LISTED_ROWS) || !ownElement(reply, named, anyApplication))
            return;
        if (Accessible* child = refAccessible(named.busName, named.path)) children.push_back(child);
    });
    return children;
}

// Asks the application for the element's children in one request.
std::optional<std::vector<Accessible*>> requestChildren(Accessible* accessible) {
    DBusMessage* reply = callElement(accessible, "org.a11y.atspi.Accessible", "GetChildren",
                                     "a(so)", DBUS_TYPE_INVALID);
    if (!reply) return std::nullopt;
    noteListAnswered(accessible);
    std::vector<Accessible*> children = childrenInReply(reply);
    dbus_message_unref(reply);
    return children;
}

std::optional<int> requestChildCount(Accessible* accessible) {
    DBusMessage* reply =
        elementProperty(accessible, "org.a11y.atspi.Accessible", "ChildCount", "i");
    if (!reply) return std::nullopt;
    std::optional<int32_t> count = countIn(reply);
    dbus_message_unref(reply);
    return count;
}

void releaseAll(std::vector<Accessible*>& list) {
    for (Accessible* a : list) unref(a);
    list.clear();
}

namespace {

// The children one request each, for an application whose GetChildren
// cannot be trusted.
std::optional<std::vector<Accessible*>> childrenByIndex(Accessible* accessible, int count) {
    std::vector<Accessible*> children;
    for (dbus_int32_t i = 0; i < count; ++i) {
        DBusMessage* reply = callElement(accessible, "org.a11y.atspi.Accessible", "GetChildAtIndex",
                                         "(so)", DBUS_TYPE_INT32, &i, DBUS_TYPE_INVALID);
        if (!reply) {
            releaseAll(children);
            return std::nullopt;
        }
        if (Accessible* child = elementInReply(reply)) children.push_back(child);
        dbus_message_unref(reply);
    }
    return children;
}

// Whether a list that does not match its count is beyond what any toolkit
// leaves out of a list (GTK 4 and Chromium leave out a few): a list longer
// than is ever kept, or a count beyond any window's. Such a list is taken as
// it came, and the application's other lists are still trusted: asked child
// by child instead, a panel that claims millions of children cost a poll
// thousands of requests one after another.
bool beyondAnyToolkit(size_t listed, int32_t count) {
    return listed > MAX_KEPT_CHILDREN || count > MAX_LISTED_ROWS;
}

// Children that the cache does not hold. GetChildren brings them in one
// request, but not every toolkit's answer is whole (GTK 4 leaves some out,
// Chromium's application lists fewer windows than it counts): the first
// answers of each application are checked against its child count, and an
// application that failed the check is asked child by child from then on.
std::optional<std::vector<Accessible*>> uncachedChildren(Accessible* accessible) {
    int& checks = listChecks(accessible->app);
    std::optional<int> count;
    if (checks >= 0 && checks < CHILD_LIST_CHECKS) {
        count = requestChildCount(accessible);
        if (!count) return std::nullopt;
    }
    if (checks >= 0) {
        std::optional<std::vector<Accessible*>> children = requestChildren(accessible);
        if (!children || !count) return children;
        if (children->size() == size_t(*count)) {
            ++checks;
            return children;
        }
        if (beyondAnyToolkit(children->size(), *count)) return children;
        releaseAll(*children);
        checks = -1;
    }
    if (!count) count = requestChildCount(accessible);
    if (!count) return std::nullopt;
    // A count is the application's word; no walk reads more children of one
    // element than a poll's budget, so no more are asked for.
    return childrenByIndex(accessible, std::min(*count, int(FILL_LIMIT)));
}

}  // namespace

// Roles whose elements never hold children that matter.
bool cannotHoldChildren(Accessible* accessible) {
    if (!testCache(accessible, CACHE_ROLE)) return false;
    switch (accessible->role) {
        case ROLE_LABEL:
        case ROLE_STATIC:
        case ROLE_TEXT:
        case ROLE_ENTRY:
        case ROLE_PASSWORD_TEXT:
        case ROLE_IMAGE:
        case ROLE_ICON:
        case ROLE_SEPARATOR:
        case ROLE_SLIDER:
        case ROLE_SCROLL_BAR:
            return true;
        default:
            return false;
    }
}

// An element that manages its descendants (a large list or tree view) has
// children that this file does not keep.
bool managesDescendants(Accessible* accessible) {
    return accessible->states && testCache(accessible, CACHE_STATES) &&
           stateSetContains(accessible->states, STATE_MANAGES_DESCENDANTS);
}

bool sameChildren(Accessible* parent, const std::vector<Accessible*>& listed) {
    if (!parent->children || listed.size() != parent->children->len) return false;
    for (guint i = 0; i < parent->children->len; ++i)
        if (g_ptr_array_index(parent->children, i) != listed[i]) return false;
    return true;
}

// Puts the children into the cache in place of what it had, so that
// the cache and its later event updates start from this list. The entries
// keep the references they came with.
void installChildren(Accessible* parent, const std::vector<Accessible*>& children) {
    if (!parent->children) return;
    noteActivity();
    parent->listedByParent = true;
    if (!sameChildren(parent, children)) noteChanged(parent);
    g_ptr_array_set_size(parent->children, 0);
    for (Accessible* child : children) {
        setParent(child, parent);
        addCache(child, CACHE_PARENT);
        g_ptr_array_add(parent->children, ref(child));
    }
    addCache(parent, CACHE_CHILDREN);
}

// Reads the element's children again into the cache.
void replaceCachedChildren(Accessible* parent) {
    std::optional<std::vector<Accessible*>> children = requestChildren(parent);
    if (!children) return;
    installChildren(parent, *children);
    releaseAll(*children);
}

namespace {

// Whether the parent's own list of children is to be taken in place of the
// cached one. A list of the cached length is. So is one of another length
// when the cache has empty places and the list is as long as the parent's
// count: a GTK 3 stack lists only its visible page, which reports its place
// among all pages (2 of 3), so the bulk cache holds the page at that place
// and empty places before it, which no child fills.
bool listTakesPlaces(Accessible* accessible, const std::vector<Accessible*>& listed) {
    GPtrArray* cachedList = accessible->children;
    if (!cachedList) return false;
    if (listed.size() == cachedList->len) return true;
    bool holes = false;
    for (guint i = 0; i < cachedList->len && !holes; ++i)
        holes = g_ptr_array_index(cachedList, i) == nullptr;
    if (!holes) return false;
    std::optional<int> count = requestChildCount(accessible);
    return count && size_t(*count) == listed.size();
}

// Keeps a list too long for the cache for the other reads of this pass.
void keepForPass(ChildrenMemo& memo, const std::vector<Accessible*>& children) {
    memo.listTooLong = true;
    memo.passChildren.clear();
    for (Accessible* child : children) {
        child->inLongList = true;
        memo.passChildren.emplace_back(ref(child));
    }
    memo.childrenPass = readPass();
}

// The element's children as childrenOf() gives them, before the fill below
// them.
std::optional<std::vector<Accessible*>> listChildren(Accessible* accessible) {
    if (testCache(accessible, CACHE_CHILDREN) && accessible->children &&
        accessible->children->len >= 2 && !childrenMemo(accessible).childrenConfirmed &&
        mayList(accessible)) {
        // the bulk cache places each child at the index the child
        // reports in its parent, not where the parent lists it. A child that
        // reports none (GTK 3's client-side title bar says -1) leaves its
        // place to be filled later by whatever the parent has there, and a
        // child that reports a wrong index takes another's place: the window
        // would be read with its content twice, or out of order. So a list of
        // two or more children is taken once from the parent's own answer,
        // as any reader that asks the parent sees it; events and the live
        // tree checks keep it current from then on. An answer of another
        // length is not taken: some toolkits list fewer children than they
        // count, and the places are then filled one by one below.
        childrenMemo(accessible).childrenConfirmed = true;
        std::optional<std::vector<Accessible*>> listed = requestChildren(accessible);
        if (listed && listTakesPlaces(accessible, *listed)) {
            installChildren(accessible, *listed);
            return listed;
        }
        // The application lists other children than the cache holds: the
        // cache may soon change without an event (GTK 4 announces an element
        // to the cache only once a client has named it).
        if (listed) {
            noteChanged(accessible);
            releaseAll(*listed);
        }
    }
    if (testCache(accessible, CACHE_CHILDREN)) {
        std::vector<Accessible*> children;
        guint count = accessible->children ? accessible->children->len : 0;
        children.reserve(count);
        for (guint i = 0; i < count; ++i) {
            auto* child = static_cast<Accessible*>(g_ptr_array_index(accessible->children, i));
            if (child) {
                children.push_back(ref(child));
                continue;
            }
            // The bulk cache said how many children there are but gave no
            // element for this place; the parent's answer fills it.
            if (!mayList(accessible)) {
                releaseAll(children);
                return std::nullopt;
            }
            child = requestChildAt(accessible, int(i));
            if (!child) {
                releaseAll(children);
                return std::nullopt;
            }
            if (testCache(accessible, CACHE_CHILDREN) && i < accessible->children->len &&
                !g_ptr_array_index(accessible->children, i))
                placeChild(accessible, i, child);
            children.push_back(child);
        }
        return children;
    }
    // An element whose list did not come in time before is asked again only
    // by a poll's refresh, together with every other such element of the
    // window (requestLists): asked by each read alone, ten of them cost a
    // poll ten timeouts one after another.
    if (listsEverQuiet(accessible)) return std::nullopt;
    // An element of a list too long to be kept, whose role holds no
    // children, is not asked for them: such a list's elements are read at
    // every poll, and thousands of labels cost a poll a request each.
    if (accessible->inLongList && cannotHoldChildren(accessible)) return std::vector<Accessible*>{};
    if (ChildrenMemo* memo = existingChildrenMemo(accessible);
        memo && memo->listTooLong && memo->childrenPass == readPass()) {
        std::vector<Accessible*> again;
        again.reserve(memo->passChildren.size());
        for (const HeldAccessible& child : memo->passChildren) again.push_back(ref(child.get()));
        return again;
    }
    std::optional<std::vector<Accessible*>> children = uncachedChildren(accessible);
    // A toolkit without the bulk cache (Qt 5) would be asked for every
    // list at every tick; the list is kept in the cache instead, where the
    // application's events and the checks of refreshWindow keep it current.
    // The children of an element that manages its descendants are not kept.
    if (children && !managesDescendants(accessible)) {
        if (children->size() <= MAX_KEPT_CHILDREN) {
            installChildren(accessible, *children);
        } else {
            keepForPass(childrenMemo(accessible), *children);
        }
    }
    return children;
}

// Children that the bulk cache did not give (a toolkit without it, a list
// read again after a change, a browser whose cache was read while its page
// loaded) have their subtrees missing from the cache too: they are asked for
// at once, many requests in flight, rather than one request at a time by the
// reads that follow. Only for an application whose lists have passed their
// checks, as the fill takes them as they come; never below an element that
// manages its descendants. Not below a list too long to be kept: it is read
// anew at every read, and what a fill put below it would be asked for again.
void fillBelow(Accessible* accessible, const std::vector<Accessible*>& children) {
    if (!managesDescendants(accessible) && listsPassedChecks(accessible) &&
        children.size() <= MAX_KEPT_CHILDREN &&
        std::any_of(children.begin(), children.end(),
                    [](Accessible* child) { return !testCache(child, CACHE_ROLE); }))
        fillUncached(children, FILL_LIMIT);
}

// Whether the application is known to have built a page: one of its web
// documents that voxtrail knows has children. A browser started with its
// accessibility flag has built its pages from the start, and its empty
// documents (those of its pop-ups) stay empty.
bool builtAPage(Application* app) {
    static std::unordered_set<Application*> built;
    if (!app || !app->hash) return false;
    if (built.count(app)) return true;
    GHashTableIter it;
    gpointer value = nullptr;
    g_hash_table_iter_init(&it, app->hash);
    while (g_hash_table_iter_next(&it, nullptr, &value)) {
        auto* a = static_cast<Accessible*>(value);
        if (testCache(a, CACHE_ROLE) && a->role == ROLE_DOCUMENT_WEB && a->children &&
            a->children->len > 0) {
            built.insert(app);
            return true;
        }
    }
    return false;
}

// A browser started without its own accessibility flag builds the tree of
// its pages only once a client first asks for object attributes, which a
// pass does of every window it meets first (refreshApplication), and a few
// hundred milliseconds later puts each page's new document in the place of
// an empty one: a dump that read the page at once found it empty (239
// elements of 10,262), and a watch's first poll named nobody. So within
// PAGE_BUILD_US of that first request, a browser's list that holds an empty
// web document is asked for again every PAGE_POLL_US until the document has
// been replaced, which gives the list to read, or has children of its own;
// not once the browser is known to have built a page (builtAPage).
std::optional<std::vector<Accessible*>> awaitPage(Accessible* parent,
                                                  const std::vector<Accessible*>& children) {
    gint64 asked = attributesFirstAskedAt(parent->app);
    if (!asked || g_get_monotonic_time() >= asked + PAGE_BUILD_US || !announcesChildren(parent))
        return std::nullopt;
    auto empty = std::find_if(children.begin(), children.end(), [](Accessible* child) {
        return testCache(child, CACHE_ROLE) && child->role == ROLE_DOCUMENT_WEB &&
               (testCache(child, CACHE_CHILDREN) ? child->children->len == 0
                                                 : requestChildCount(child) == 0);
    });
    if (empty == children.end() || builtAPage(parent->app)) return std::nullopt;
    Accessible* document = *empty;
    while (g_get_monotonic_time() < asked + PAGE_BUILD_US && mayList(parent)) {
        g_usleep(PAGE_POLL_US);
        std::optional<std::vector<Accessible*>> listed = requestChildren(parent);
        if (!listed) return std::nullopt;
        if (std::find(listed->begin(), listed->end(), document) == listed->end()) {
            if (listed->size() <= MAX_KEPT_CHILDREN) installChildren(parent, *listed);
            return listed;
        }
        releaseAll(*listed);
        std::optional<int> count = requestChildCount(document);
        if (!count || *count > 0) return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::vector<Accessible*>> childrenOf(Accessible* accessible) {
    std::optional<std::vector<Accessible*>> children = listChildren(accessible);
    if (!children) return children;
    fillBelow(accessible, *children);
    if (std::optional<std::vector<Accessible*>> built = awaitPage(accessible, *children)) {
        releaseAll(*children);
        children = std::move(built);
        fillBelow(accessible, *children);
    }
    return children;
}

bool listsPassedChecks(Accessible* accessible) {
    return listChecks(accessible->app) >= CHILD_LIST_CHECKS;
}

bool listsFailedChecks(Application* app) { return listChecks(app) < 0; }

bool listMatchesCount(Accessible* accessible, size_t listed) {
    int& checks = listChecks(accessible->app);
    if (checks >= CHILD_LIST_CHECKS) return true;
    std::optional<int32_t> count = childrenMemo(accessible).countedChildren;
    if (checks < 0 || !count) return false;
    // The same judgement as a list read with its count (uncachedChildren).
    if (size_t(*count) == listed) {
        ++checks;
        return true;
    }
    if (beyondAnyToolkit(listed, *count)) return false;
    checks = -1;
    return false;
}

void takeListed(Accessible* accessible, std::vector<Accessible*>& children) {
    // The element's own answer, which childrenOf() then need not ask for
    // again. Where the application's lists have not yet passed their checks,
    // childrenOf() reads it again with its count.
    ChildrenMemo& memo = childrenMemo(accessible);
    if (children.size() > MAX_KEPT_CHILDREN) {
        keepForPass(memo, children);
    } else if (!managesDescendants(accessible) && listMatchesCount(accessible, children.size())) {
        installChildren(accessible, children);
        memo.childrenConfirmed = true;
    }
    memo.countedChildren.reset();
    releaseAll(children);
}

bool listWanted(Accessible* accessible) {
    return accessible->children && !testCache(accessible, CACHE_CHILDREN) &&
           !managesDescendants(accessible) && !cannotHoldChildren(accessible) &&
           !childrenMemo(accessible).listTooLong;
}

bool childrenUnconfirmed(Accessible* accessible) {
    // The same test as the first branch of childrenOf().
    return testCache(accessible, CACHE_CHILDREN) && accessible->children &&
           accessible->children->len >= 2 && !childrenMemo(accessible).childrenConfirmed;
}

void confirmChildren(Accessible* accessible, std::vector<Accessible*>& listed) {
    childrenMemo(accessible).childrenConfirmed = true;
    if (listTakesPlaces(accessible, listed)) installChildren(accessible, listed);
    releaseAll(listed);
}

std::optional<int> deferredChildCount(Accessible* accessible) {
    if (testCache(accessible, CACHE_CHILDREN) || !managesDescendants(accessible))
        return std::nullopt;
    std::optional<int> count = requestChildCount(accessible);
    // A failed count reads as no children: the element is still written.
    if (!count) return 0;
    // Each row listed costs a handle, asked for or not, whatever number the
    // application claims.
    count = std::min(*count, MAX_LISTED_ROWS);
    // The rows asked for before stay while the count does: the toolkit
    // announces a change of rows, which forgets them (forgetChanged).
    ChildrenMemo& memo = childrenMemo(accessible);
    if (memo.rows.size() != size_t(*count)) {
        forgetRows(memo);
        memo.rows.resize(size_t(*count), nullptr);
    }
    return count;
}

void forgetRows(ChildrenMemo& memo) {
    for (Accessible* row : memo.rows)
        if (row) unref(row);
    memo.rows.clear();
}

Accessible* requestParent(Accessible* accessible) {
    if (testCache(accessible, CACHE_PARENT)) return ref(accessible->accessible_parent);
    DBusMessage* reply = elementProperty(accessible, "org.a11y.atspi.Accessible", "Parent", "(so)");
    if (!reply) return nullptr;
    std::optional<NamedElement> named = namedElementInVariant(reply);
    Accessible* parent = named ? refAccessible(named->busName, named->path) : nullptr;
    dbus_message_unref(reply);
    noteActivity();
    setParent(accessible, parent);
    addCache(accessible, CACHE_PARENT);
    return parent;
}

Accessible* requestChildAt(Accessible* parent, int index) {
    dbus_int32_t i = index;
    DBusMessage* reply = callElement(parent, "org.a11y.atspi.Accessible", "GetChildAtIndex", "(so)",
                                     DBUS_TYPE_INT32, &i, DBUS_TYPE_INVALID);
    if (!reply) return nullptr;
    noteListAnswered(parent);
    Accessible* child = elementInReply(reply);
    dbus_message_unref(reply);
    return child;
}

}  // namespace atspi
}  // namespace voxtrail
