// Reading many elements at once: the dump's prefetch, a level at a time
// within its budget (axPrefetch), the rows of a large view resolved together,
// the windows' object attributes and the lists of children asked together,
// and the fill of what the bulk cache did not give (fillUncached, fillCached).
// The requests themselves, and how their answers are taken, are
// requests_linux.cpp's.
#include "voxtrail/accessibility/atspi/batch_linux.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "voxtrail/accessibility/atspi/children_linux.h"
#include "voxtrail/accessibility/atspi/memo_linux.h"
#include "voxtrail/accessibility/atspi/quiet_linux.h"
#include "voxtrail/accessibility/atspi/read_linux.h"
#include "voxtrail/accessibility/atspi/requests_linux.h"
#include "voxtrail/accessibility/atspi/stamps_linux.h"
#include "voxtrail/accessibility/atspi/toolkit_linux.h"
#include "voxtrail/system/system.h"

namespace voxtrail {

using namespace atspi;

namespace {

// The child counts that the answers of a fill gave, by element.
using ChildCounts = std::unordered_map<Accessible*, int32_t>;

// Asks for what the bulk cache would have held of each element and
// what its cache lacks: the name and description (with the accessible id
// and the child count, in one request where the application answers it),
// the role, the interfaces and, with `states`, the states. An application
// that does not answer the request for all properties has them asked for
// one by one. Past the deadline nothing more is sent.
ChildCounts fillCached(const std::vector<Accessible*>& elements, bool states,
                       double deadline = NO_DEADLINE) {
    constexpr std::pair<Cache, Kind> PROPERTIES[] = {
        {CACHE_ROLE, Kind::ROLE},
        {CACHE_STATES, Kind::STATES},
        {CACHE_INTERFACES, Kind::INTERFACES},
    };
    // The toolkit is asked for (once per application) only where a text is
    // missing.
    auto texts = [](Accessible* a, bool sets, std::vector<Request>& into) {
        bool name = !testCache(a, CACHE_NAME);
        bool description = !testCache(a, CACHE_DESCRIPTION);
        if ((name || description) && sets && !refusesPropertySets(a) && answersPropertySets(a)) {
            into.push_back({a, Kind::PROPERTY_SET});
            return;
        }
        if (name) into.push_back({a, Kind::NAME});
        if (description) into.push_back({a, Kind::DESCRIPTION});
    };
    std::vector<Request> requests;
    for (Accessible* a : elements) {
        texts(a, true, requests);
        for (auto [flag, kind] : PROPERTIES)
            if ((states || flag != CACHE_STATES) &&
                (!testCache(a, flag) || (flag == CACHE_STATES && !a->states)))
                requests.push_back({a, kind});
    }
    ChildCounts counts;
    if (requests.empty()) return counts;
    noteActivity();
    exchange(requests, deadline);
    std::vector<Request> again;
    for (const Request& r : requests) {
        if (r.kind != Kind::PROPERTY_SET) continue;
        if (r.childCount) counts[r.accessible] = *r.childCount;
        // The first answers of an application may say that it has no such
        // request; what they did not bring is asked for one by one.
        if (refusesPropertySets(r.accessible) && !vanished(r.accessible))
            texts(r.accessible, false, again);
    }
    exchange(again, deadline);
    return counts;
}

// An element whose count says it has no children is given an empty list,
// as its own answer of no children would have given it, without asking for
// that answer: most elements of a page or a view hold none.
void takeNoChildren(Accessible* a, const ChildCounts& counts) {
    auto it = counts.find(a);
    if (it == counts.end() || it->second != 0 || !a->children || testCache(a, CACHE_CHILDREN) ||
        managesDescendants(a) || vanished(a))
        return;
    installChildren(a, {});
    childrenMemo(a).childrenConfirmed = true;
}

// Rows of a large view that the handles name by parent and index: those the
// parent remembers are taken from it, the others asked for all at once.
bool resolveRows(std::span<const Element> elements, double deadline) {
    std::vector<Request> requests;
    for (const Element& element : elements) {
        if (!element || element->accessible || !element->parent) continue;
        const std::vector<Accessible*>& rows = childrenMemo(element->parent).rows;
        size_t index = size_t(element->index);
        if ((index < rows.size() && rows[index]) || !mayList(element->parent))
            resolveDeferred(*element);
        else
            requests.push_back({element->parent, Kind::ROW, nullptr, 0, 0, element.get()});
    }
    return exchange(requests, deadline);
}

// One level: its rows resolved, what the cache lacks of its elements that
// their reads would ask for one request at a time (rows of a view that
// manages its descendants, elements of a toolkit without the bulk cache),
// then every request its reads would make. Their states are not asked for,
// as no read asks for them: the cache keeps nothing in its cache for an
// element whose states it holds as transient (GTK 3 says so of every row of
// a tree view), and every read of such a row would cross the bus again.
// False when the deadline left some requests unsent.
bool prepare(std::span<const Element> elements, std::span<const std::string_view> names,
             double deadline) {
    if (!resolveRows(elements, deadline)) return false;
    std::vector<Accessible*> lacking;
    for (const Element& element : elements) {
        if (!element || !element->accessible) continue;
        Accessible* a = element->accessible;
        if (!mayCall(a) || vanished(a)) continue;
        if (!testCache(a, CACHE_NAME) || !testCache(a, CACHE_DESCRIPTION) ||
            !testCache(a, CACHE_ROLE) || !testCache(a, CACHE_INTERFACES))
            lacking.push_back(a);
    }
    if (!names.empty() && !lacking.empty()) {
        ChildCounts counts = fillCached(lacking, false, deadline);
        for (Accessible* a : lacking) takeNoChildren(a, counts);
        if (deadline != NO_DEADLINE && monotonicSeconds() >= deadline) return false;
    }
    std::vector<Request> requests;
    for (const Element& element : elements) {
        if (!element || !element->accessible) continue;
        Accessible* a = element->accessible;
        if (!mayCall(a)) continue;
        if (a->states && testCache(a, CACHE_STATES) && stateSetContains(a->states, STATE_DEFUNCT))
            continue;
        plan(a, names, requests);
    }
    // The elements stay referenced by their handles for the whole call, so
    // the requests need no references of their own.
    return exchange(requests, deadline);
}

// The children of a level, as their reads will list them: from the
// cache, confirmed by the level's own preparation.
std::vector<Element> nextLevel(const std::vector<Element>& level, int64_t limit) {
    std::vector<Element> next;
    for (const Element& element : level) {
        if (int64_t(next.size()) >= limit) break;
        if (!readable(element)) continue;
        std::optional<AxValue> value;
        if (readAttribute(*element, CHILDREN_ATTRIBUTE, value) != AX_SUCCESS || !value) continue;
        for (AxValue& entry : std::get<AxList>(value->data)) {
            if (int64_t(next.size()) >= limit) break;
            if (auto* child = std::get_if<Element>(&entry.data)) next.push_back(std::move(*child));
        }
    }
    return next;
}

}  // namespace

namespace atspi {

void fillProperties(const std::vector<Accessible*>& elements) { fillCached(elements, true); }

void requestAttributes(const std::vector<Accessible*>& elements) {
    std::vector<Request> requests;
    for (Accessible* a : elements)
        if (mayCall(a)) requests.push_back({a, Kind::ATTRIBUTES});
    exchange(requests);
}

void requestLists(const std::vector<Accessible*>& elements) {
    std::vector<Request> requests;
    for (Accessible* a : elements) {
        if (!listWanted(a) || !mayList(a)) continue;
        if (!listsPassedChecks(a)) requests.push_back({a, Kind::CHILD_COUNT});
        requests.push_back({a, Kind::CHILD_LIST});
    }
    if (requests.empty()) return;
    noteActivity();
    exchange(requests);
}

// What the bulk cache would have held of each element (its name,
// description, role, states and interfaces, and its list of children), a
// level at a time, each level in two batches: the cached properties, then
// the text that a read asks for and the lists of children of all but the
// elements that the properties say manage their descendants.
void fillUncached(const std::vector<Accessible*>& elements, size_t limit) {
    // The elements are held by their parents' cached lists, and each level's
    // by a reference of its own while it is filled.
    std::vector<Accessible*> level;
    for (Accessible* a : elements)
        if (level.size() < limit) level.push_back(ref(a));
    size_t filled = 0;
    while (!level.empty()) {
        filled += level.size();
        ChildCounts counts = fillCached(level, true);
        // Then what a poll's search reads of every element, as a prefetch
        // would, and the lists of those that can hold children. The ids and
        // object attributes are left to the dump's own preparation, which
        // asks for them a level at a time: the search asks for them only of
        // the few elements that name a speaker.
        std::vector<Request> requests;
        std::vector<Request> lists;
        for (Accessible* a : level) {
            if (vanished(a) || !mayCall(a)) continue;
            if (!readMemo(a).valueKnown && valueIsCachedText(a))
                requests.push_back({a, Kind::TEXT});
            // Every read asks for the element's children, a label's too;
            // an element that counted none has them now.
            takeNoChildren(a, counts);
            if (a->children && !testCache(a, CACHE_CHILDREN) && !managesDescendants(a))
                lists.push_back({a, Kind::CHILD_LIST});
        }
        requests.insert(requests.end(), lists.begin(), lists.end());
        exchange(requests);
        std::vector<Accessible*> next;
        for (const Request& r : requests) {
            Accessible* a = r.accessible;
            if (r.kind != Kind::CHILD_LIST || !testCache(a, CACHE_CHILDREN) || !a->children)
                continue;
            for (guint i = 0; i < a->children->len && filled + next.size() < limit; ++i)
                if (auto* child = static_cast<Accessible*>(g_ptr_array_index(a->children, i)))
                    next.push_back(ref(child));
        }
        releaseAll(level);
        level = std::move(next);
    }
}

}  // namespace atspi

bool axPrefetch(std::span<const Element> elements, std::span<const std::string_view> names,
                int64_t levels, int64_t limit, double deadline) {
    if (!busReachable() || limit <= 0) return true;
    // Each level is one batch, however many families it holds, so that the
    // requests in flight are many even where families are small.
    std::vector<Element> level(
        elements.begin(), elements.begin() + std::min<int64_t>(int64_t(elements.size()), limit));
    // An element that shows again (an application can list an element's
    // ancestor, or the element itself, among its children) is prepared once
    // and its children are not followed again.
    std::unordered_set<Accessible*> seen;
    int64_t left = limit;
    for (;;) {
        std::erase_if(level, [&](const Element& e) {
            return e && e->accessible && !seen.insert(e->accessible).second;
        });
        if (!prepare(level, names, deadline)) return false;
        left -= int64_t(level.size());
        if (levels-- <= 0 || left <= 0) return true;
        // The walk to the next level reads what the application did not
        // answer in time one element at a time.
        if (deadline != NO_DEADLINE && monotonicSeconds() >= deadline) return false;
        level = nextLevel(level, left);
        if (level.empty()) return true;
    }
}

}  // namespace voxtrail
