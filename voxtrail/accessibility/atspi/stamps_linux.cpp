// The subtree stamps: a caller that kept what it found below an element
// knows when to read it again by the element's stamp (axSubtreeStamp), a
// hash of its cached subtree made by a walk of each window's cached tree
// every STAMP_PERIOD_US (stampWindow). Every change noted elsewhere, by an
// event, a check or a failed read, also moves the stamp at once for the
// element and its ancestors (noteChanged). Elements cached without their
// states are completed here, a few at each walk, so that they can get a
// stamp. The counts of changes, of activity and of rounds of walks are this
// file's.
#include "voxtrail/accessibility/atspi/stamps_linux.h"

#include <optional>
#include <unordered_set>
#include <vector>

#include "voxtrail/accessibility/atspi/ax_linux.h"
#include "voxtrail/accessibility/atspi/batch_linux.h"
#include "voxtrail/accessibility/atspi/children_linux.h"
#include "voxtrail/accessibility/atspi/memo_linux.h"

namespace voxtrail {
namespace atspi {
namespace {

// How often the cached trees of the windows are walked for their stamps
// (stampWindow). A change that the client makes to the cache without an event
// (a late bulk cache) shows in the stamps at the next walk; one noted by an event or by a check
// moves them at once. A walk costs about 0.4 us an element, so a window of
// 8,000 elements walked at every tick of 200 ms would cost 1.5 % of a core.
constexpr gint64 STAMP_PERIOD_US = 350 * 1000;
// The walks are made only while something may have changed the cache: for
// this long after an event, a noted change, a read of an element, a list
// or property put into the cache, or an answer taken, so that
// what the application sends in answer to a read (GTK 4 puts an element
// named by a read into the cache by a signal of its cache interface, which
// no listener sees) is walked for too. Otherwise at most once per
// IDLE_STAMP_PERIOD_US, for anything that changed the cache unseen: an
// unchanged window costs no walk of its whole tree at every period.
constexpr gint64 ACTIVE_STAMPING_US = 1500 * 1000;
constexpr gint64 IDLE_STAMP_PERIOD_US = 2 * G_USEC_PER_SEC;
// At most this many elements a walk has their missing cached properties
// asked for, all at once (completeCache). An element asked for them is
// asked again no sooner than COMPLETE_AGAIN_US later.
constexpr size_t COMPLETE_PER_WALK = 256;
// At most this many elements whose lists of children are not cached are
// noted per window by a walk, for the refresh of each poll (requestLists).
constexpr size_t MAX_UNLISTED = 256;
constexpr gint64 COMPLETE_AGAIN_US = 10 * G_USEC_PER_SEC;

// Counts the changes noted by noteChanged.
uint64_t generation = 0;
// Counts what may have changed the cache without an event that noteChanged
// saw (noteActivity). With the generation, it tells the walks for the stamps
// whether there is anything new to walk for (startStamps): the sum as last
// seen, and when it last moved.
uint64_t activity = 0;
uint64_t activitySeen = 0;
gint64 activeAtUs = 0;
// Counts the rounds of walks of the windows' cached trees, when the last
// began, and whether the windows refreshed now are walked.
uint64_t stampTick = 1;
gint64 stampedAtUs = 0;
bool stamping = false;
// Counts the walks of single windows for their stamps.
uint64_t stampWalks = 0;

// Mixes a value into a running hash (the 64-bit variant of boost's
// hash_combine).
void mix(uint64_t& hash, uint64_t value) {
    hash ^= value + 0x9e3779b97f4a7c15ULL + (hash << 12) + (hash >> 4);
}

constexpr int STAMP_NEEDS = CACHE_NAME | CACHE_DESCRIPTION | CACHE_ROLE | CACHE_STATES;
constexpr gint64 MANAGES = gint64(1) << STATE_MANAGES_DESCENDANTS;

// Whether the cache holds everything of the element that a stamp
// vouches for. The walk asks this of every element at every walk, so it
// reads the flags directly: testCache() answers for what the cache's rules say
// of all flags alike (transient elements).
bool stampable(Accessible* a) {
    return a->children && (a->cached_properties & STAMP_NEEDS) == STAMP_NEEDS && a->states &&
           !(a->states->states & MANAGES) && testCache(a, CACHE_CHILDREN);
}

// Whether the element would be stampable but for some of its cached
// properties: the bulk cache fills those of an element that it gave, but an
// element made from an event or from a list of children (a
// browser read while it was still loading its page, whose bulk cache then
// lacks the page) has only what was read of it since, and voxtrail reads no
// states. Without a stamp, such an element and all below it are read by the
// search at every tick.
bool incomplete(Accessible* a) {
    return a->children && testCache(a, CACHE_CHILDREN) &&
           ((a->cached_properties & STAMP_NEEDS) != STAMP_NEEDS || !a->states) &&
           !(a->states && (a->states->states & MANAGES));
}

// Whether the walk asked for the element's missing cached properties less
// than COMPLETE_AGAIN_US ago. An element that the cache will not keep them
// for (a transient one), or whose application did not answer, is passed
// over by the walks meanwhile.
bool completedLately(Accessible* a) {
    const StampMemo* memo = existingStampMemo(a);
    return memo && memo->completedAt &&
           g_get_monotonic_time() - memo->completedAt < COMPLETE_AGAIN_US;
}

// Asks for what the elements lack, all at once, and puts each answer into
// the cache as its own getters would; its event handling keeps them
// from then on, as for the elements of the bulk cache.
void completeCache(const std::vector<Accessible*>& elements) {
    gint64 now = g_get_monotonic_time();
    for (Accessible* a : elements) stampMemo(a).completedAt = now;
    fillProperties(elements);
}
}  // namespace

// Walks the cached tree below the window once and gives every element a hash
// of what is cached of it and of everything below it: the lists of children,
// the cached name, description, role, states and interfaces, and the changes
// noted for each element. The cache changes on more than the
// events the listener sees (a toolkit's own cache signals add, replace and
// place elements), and a child's parent link can name another element than
// the one that lists it, so a change is not always noted along the path that
// a search takes. The walk follows the lists, as a search does, so a change
// anywhere below an element alters its hash at the next walk whoever made
// it. An element whose cached state is incomplete gets no hash, and neither
// does anything below it; a walk that meets more elements than any window
// holds stops, leaving the rest without one.
void stampWindow(Accessible* window) {
    if (!stamping) return;
    constexpr size_t MAX_STAMPED = 200000;
    uint64_t tick = stampTick;
    struct Visit {
        Accessible* accessible;
        StampMemo* memo;
        guint next;
        uint64_t hash;
    };
    std::vector<Visit> stack;
    std::vector<Accessible*> toComplete;
    std::vector<HeldAccessible> unlisted;
    size_t visited = 0;
    // An element listed twice (an application can list an element's
    // ancestor, or the element itself, among its children) is entered once
    // per walk; where it shows again it counts as a child without a hash.
    uint64_t walk = ++stampWalks;
    auto enter = [&](Accessible* a) {
        if (!stampable(a)) {
            // What lies below an incomplete element is looked through for
            // more of them, so that a whole page is completed in a few walks
            // rather than a level at a walk.
            std::vector<Accessible*> below{a};
            std::unordered_set<Accessible*> seen{a};
            while (!below.empty() && toComplete.size() < COMPLETE_PER_WALK &&
                   visited < MAX_STAMPED) {
                Accessible* b = below.back();
                below.pop_back();
                ++visited;
                if (incomplete(b) && !completedLately(b)) toComplete.push_back(b);
                if (unlisted.size() < MAX_UNLISTED && listWanted(b)) unlisted.emplace_back(ref(b));
                if (!b->children || !testCache(b, CACHE_CHILDREN) ||
                    (b->states && (b->states->states & MANAGES)))
                    continue;
                for (guint i = 0; i < b->children->len; ++i)
                    if (auto* child = static_cast<Accessible*>(g_ptr_array_index(b->children, i));
                        child && seen.insert(child).second)
                        below.push_back(child);
            }
            return;
        }
        if (++visited > MAX_STAMPED) return;
        StampMemo& memo = stampMemo(a);
        if (memo.walkedIn == walk) return;
        memo.walkedIn = walk;
        // A cached name or description is replaced by a new copy, so
        // their addresses stand for their texts.
        uint64_t hash = reinterpret_cast<uintptr_t>(a);
        mix(hash, uint64_t(a->role));
        mix(hash, uint64_t(a->states->states));
        mix(hash, uint64_t(a->interfaces));
        mix(hash, uint64_t(a->cached_properties));
        mix(hash, reinterpret_cast<uintptr_t>(a->name));
        mix(hash, reinterpret_cast<uintptr_t>(a->description));
        mix(hash, a->children->len);
        mix(hash, memo.changedAt);
        stack.push_back({a, &memo, 0, hash});
    };
    enter(window);
    while (!stack.empty()) {
        Visit& top = stack.back();
        Accessible* a = top.accessible;
        if (top.next < a->children->len) {
            auto* child = static_cast<Accessible*>(g_ptr_array_index(a->children, top.next++));
            mix(top.hash, reinterpret_cast<uintptr_t>(child));
            // An element named in an answer (a child fetched by its index, an
            // event's source) is made without a link to its parent, and a change noted for it then
            // climbs no further: the stamps above it moved only at the next walk, a tick or two
            // late. The list it is in says whose child it is.
            if (child && !child->accessible_parent) child->accessible_parent = ref(a);
            // A child without a hash leaves its parent's record incomplete
            // for the search, which then reads the parent again anyway.
            if (child) enter(child);
            continue;
        }
        top.memo->subtreeHash = top.hash;
        top.memo->stampedAt = tick;
        uint64_t done = top.hash;
        stack.pop_back();
        if (!stack.empty()) mix(stack.back().hash, done);
    }
    // The elements that lacked a cached property are completed now and get
    // their stamps at the next walk.
    completeCache(toComplete);
    stampMemo(window).unlisted = std::move(unlisted);
}

void startStamps() {
    gint64 now = g_get_monotonic_time();
    // Both counts only grow, so their sum moves whenever either does.
    uint64_t seen = activity + generation;
    if (seen != activitySeen) {
        activitySeen = seen;
        activeAtUs = now;
    }
    gint64 since = now - stampedAtUs;
    stamping = since >= STAMP_PERIOD_US &&
               (now - activeAtUs < ACTIVE_STAMPING_US || since >= IDLE_STAMP_PERIOD_US);
    if (!stamping) return;
    stampedAtUs = now;
    ++stampTick;
}

void stampSoon() { stampedAtUs = 0; }

void noteActivity() { ++activity; }

void noteChanged(Accessible* accessible) {
    uint64_t now = ++generation;
    // A bound on the climb keeps a parent chain that loops (which a confused
    // application could report) from holding the tick.
    constexpr int MAX_CLIMB = 4096;
    for (int i = 0; accessible && i < MAX_CLIMB; ++i) {
        stampMemo(accessible).changedAt = now;
        accessible = accessible->accessible_parent;
    }
}

}  // namespace atspi

// An element's stamp is only as good as the rules above: it is the hash of
// its cached subtree from the last round of walks (stampWindow), so it holds
// only for elements of a window walked in that round whose children, name,
// description, role and states the cache keeps; the rest is remembered per
// element and forgotten on events, which note a change (the accessible id,
// which changes silently, is checked by the caller for the elements whose ids
// it shows). A change noted after the walk still moves the stamp of the
// element and of its ancestors at once. Rows of a view that manages its
// descendants are asked for as read, so such a view has no stamp.
std::optional<AxStamp> axSubtreeStamp(const Element& element) {
    if (!element || !element->accessible) return std::nullopt;
    atspi::Accessible* a = element->accessible;
    const atspi::StampMemo* memo = atspi::existingStampMemo(a);
    if (!memo || atspi::vanished(a) || atspi::gone(a) || memo->stampedAt != atspi::stampTick ||
        !atspi::stampable(a))
        return std::nullopt;
    uint64_t stamp = memo->subtreeHash;
    atspi::mix(stamp, memo->changedAt);
    return AxStamp{reinterpret_cast<uintptr_t>(a), stamp};
}
}  // namespace voxtrail
