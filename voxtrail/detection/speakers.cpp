#include "voxtrail/detection/speakers.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "voxtrail/accessibility/node.h"
#include "voxtrail/detection/markers.h"
#include "voxtrail/detection/text.h"
#include "voxtrail/system/system.h"

namespace voxtrail {
namespace {

// One link of an ancestor list: an element's node, its handle, and the link
// of its parent. All children of one element share the link of that element,
// so a path is never copied.
struct Ancestor {
    Node node;
    Element element;
    std::shared_ptr<Ancestor> parent;
};
using AncestorLink = std::shared_ptr<Ancestor>;

// How far above an element a name was looked for when no ancestor had one.
constexpr int64_t NOWHERE = std::numeric_limits<int64_t>::max();
// A window's findings are kept for this many searches after its last one.
constexpr uint64_t KEEP_SEARCHES = 64;

// What the search found below one element when it last read it. Kept from
// one search to the next where the backend gives stamps, so that a subtree
// in which nothing changed costs the next search its budget but no reads.
struct Found {
    // The element's stamp when it was read; absent when it had none.
    std::optional<AxStamp> stamp;
    // Holds the element, so that its key names no other while kept.
    Element element;
    // Elements read in the subtree: the budget that reading it takes.
    int64_t count = 0;
    // The speakers found in it, and the elements whose ids they carry.
    std::vector<Speaker> speakers;
    std::vector<Element> sources;
    // How many levels above this element a speaker's name was looked for;
    // 0 when every label in the subtree found its name within it.
    int64_t reach = 0;
    // Every element read in the subtree had a stamp.
    bool stamped = true;
    // The budget ran out inside the subtree and left part of it unread;
    // `count` is then the budget it was entered with, so a search that
    // enters it again with that budget stops at the same place.
    bool cut = false;
    // What was found below each child, in the order read.
    std::vector<std::shared_ptr<Found>> children;
};
using FoundLink = std::shared_ptr<Found>;

struct Kept {
    FoundLink found;
    uint64_t searchedAt = 0;
};
// By the key of each window searched; only the search touches it.
std::unordered_map<uintptr_t, Kept> kept;
uint64_t searches = 0;

// A window that the search has nothing kept of (the first poll of a watch,
// a window just opened) is read whole, and one request at a time that took
// seconds for a window of 8,000 elements, so a new watch was silent that
// long. Its reads are prepared first, as the dump's are: a level at a time,
// many requests in flight, within the budget. A window whose findings cannot
// be kept (no stamps) is prepared again only once the handle it was prepared
// through is gone, or this many searches later: its values stay remembered
// in between, and the search reads it anyway.
constexpr int64_t PREFETCH_LEVELS = 256;
constexpr uint64_t PREFETCH_AGAIN_SEARCHES = 64;
struct Prepared {
    // The window prepared: once it is gone, its key may name another. It is
    // not held, so that its release stays with the caller.
    std::weak_ptr<ElementImpl> element;
    uint64_t searchedAt = 0;
};
// When each window was last prepared, by its key.
std::unordered_map<uintptr_t, Prepared> prepared;

// False when the deadline stopped the preparation; the search then goes on
// with it at its next call, where the backend asks only for what it still
// lacks.
bool prepareUnknown(const Element& in, int64_t budget, double deadline) {
    std::optional<uintptr_t> key = axElementKey(in);
    if (!key || budget <= 0 || kept.count(*key)) return true;
    if (auto it = prepared.find(*key); it != prepared.end() && !it->second.element.expired())
        return true;
    if (!axPrefetch(std::span<const Element>(&in, 1), SEARCH_ATTRIBUTES, PREFETCH_LEVELS, budget,
                    deadline))
        return false;
    prepared[*key] = {in, searches};
    return true;
}

struct Entry {
    Element element;
    AncestorLink ancestors;
    // What the last search found below this element, when it read it.
    FoundLink previous;
    // The record that this element's findings go into (its parent's).
    Found* into = nullptr;
    // Set for the entry that closes an element once its children are done:
    // the element's own record, to be added to `into`.
    FoundLink closing;
};

// Drops a link and every ancestor that only it kept alive, one at a time, so
// that a very deep path is not destroyed by nested destructor calls.
void release(AncestorLink link) {
    while (link && link.use_count() == 1) {
        AncestorLink parent = std::move(link->parent);
        link = std::move(parent);
    }
}

// The same for a tree of findings: records that nothing else holds are
// dropped one at a time.
void release(FoundLink link) {
    std::vector<FoundLink> pending;
    pending.push_back(std::move(link));
    while (!pending.empty()) {
        FoundLink found = std::move(pending.back());
        pending.pop_back();
        if (found && found.use_count() == 1)
            for (FoundLink& child : found->children) pending.push_back(std::move(child));
    }
}

// One key as the keys' request answered it: its text, or nothing because
// the element has none (an attribute it lacks, or a value that is no text),
// or nothing because it could not be read.
struct Key {
    std::optional<std::string> text;
    bool unread = false;
};

Key keyIn(std::optional<AxList>& values, size_t index) {
    if (!values || index >= values->size()) return {};
    AxValue& value = (*values)[index];
    if (auto* error = std::get_if<AxErrorValue>(&value.data))
        return {std::nullopt, error->code != AX_ATTRIBUTE_UNSUPPORTED && error->code != AX_NO_VALUE};
    return {stringValue(std::optional<AxValue>(std::move(value))), false};
}

// The stable key of the element that gave a speaker: its DOM identifier,
// else its accessibility identifier, else the name itself. The keys are read
// here, for this element alone. Absent when a key that would decide could
// not be read (the request failed, or answered a failure for it): the name
// then stands for no key, and a speaker named by "p-17" in one search would
// be named by "Alice" in the next.
std::optional<std::string> speakerId(const Element& element, std::string_view name) {
    static_assert(KEY_ATTRIBUTES[0] == IDENTIFIER_ATTRIBUTE &&
                  KEY_ATTRIBUTES[1] == DOM_IDENTIFIER_ATTRIBUTE);
    std::optional<AxList> values;
    int32_t result = axCopyMultipleAttributeValues(element, KEY_ATTRIBUTES, values);
    if (result != AX_SUCCESS) return std::nullopt;
    for (Key key : {keyIn(values, 1), keyIn(values, 0)}) {
        if (key.unread) return std::nullopt;
        if (key.text) return std::move(key.text);
    }
    return std::string(name);
}

// What one element says: the speaker it names, the element whose id the
// speaker carries, and how far up its name was looked for. `unsure` when it
// names a speaker whose key could not be read: the speaker is left out, and
// what was found is not kept for the next search, which reads it again.
struct Judged {
    std::optional<Speaker> speaker;
    Element source;
    int64_t reach = 0;
    bool unsure = false;
};

Judged judge(const Node& node, const Element& element, const Ancestor* ancestors) {
    for (std::string_view text : texts(node)) {
        if (!containsMarker(text)) continue;
        // Only the first text with a marker is judged: one element names at
        // most one speaker.
        if (std::optional<std::string> name = nameBesideMarker(text)) {
            std::optional<std::string> id = speakerId(element, *name);
            if (!id) return {std::nullopt, nullptr, 0, true};
            return {Speaker{std::move(*name), std::move(*id)}, element, 0};
        }
        // No name beside the marker: the first name-like text of the nearest
        // ancestor that has one.
        int64_t up = 1;
        for (const Ancestor* a = ancestors; a; a = a->parent.get(), ++up) {
            for (std::string_view candidate : texts(a->node)) {
                if (!nameLike(candidate)) continue;
                std::optional<std::string> id = speakerId(a->element, candidate);
                if (!id) return {std::nullopt, nullptr, up, true};
                return {Speaker{std::string(candidate), std::move(*id)}, a->element, up};
            }
        }
        return {std::nullopt, nullptr, NOWHERE};
    }
    return {};
}

// Adds a child's findings to its parent's record.
void add(Found& into, FoundLink child) {
    into.count += child->count;
    into.speakers.insert(into.speakers.end(), child->speakers.begin(), child->speakers.end());
    into.sources.insert(into.sources.end(), child->sources.begin(), child->sources.end());
    if (child->reach > 1)
        into.reach = std::max(into.reach, child->reach == NOWHERE ? NOWHERE : child->reach - 1);
    into.stamped = into.stamped && child->stamped;
    into.cut = into.cut || child->cut;
    into.children.push_back(std::move(child));
}

// Whether what was found below an element still holds for a search that
// reaches it with `budget` left: every element read had a stamp, the stamp
// has not moved since, (below a parent that is read again) no name was taken
// from above it, and the budget reads as much of it as before. A subtree
// read in full needs no more budget than it took; one that the budget cut
// short needs the very budget it was entered with, which stops a reading at
// the same element again. So a window larger than the budget costs an
// unchanged search no more than a smaller one.
bool stillHolds(const FoundLink& found, const std::optional<AxStamp>& now, bool root,
                int64_t budget) {
    if (!found || !found->stamped || !found->stamp || !now || found->stamp->key != now->key ||
        found->stamp->stamp != now->stamp || (!root && found->reach != 0))
        return false;
    return found->cut ? found->count == budget : found->count <= budget;
}

// Whether the element is one of its own ancestors on the path the walk took
// to it: an application can list an ancestor, or the element itself, among
// its children. Such an entry is not read, so a loop ends and costs the
// budget nothing. An element the platform gives no key for is always read.
bool onPath(const std::unordered_set<uintptr_t>& path, const Element& element) {
    std::optional<uintptr_t> key = axElementKey(element);
    return key && path.count(*key);
}

// The path's keys grow by an element whose children are walked next, and
// lose it once they are done.
void enterPath(std::unordered_set<uintptr_t>& path, const Element& element) {
    if (std::optional<uintptr_t> key = axElementKey(element)) path.insert(*key);
}

void leavePath(std::unordered_set<uintptr_t>& path, const Element& element) {
    if (std::optional<uintptr_t> key = axElementKey(element)) path.erase(*key);
}

// How many of an element's children, first first, the walk pushes with
// `budget` left once the element is read: every child it takes costs at
// least one element of the budget unless it lies on the path, which costs
// nothing, so a child after the first budget + 1 that do cost is never
// reached. That one more is pushed, so that the walk meets the end of its
// budget where it would have met it with all of them (the walk that keeps
// its findings notes there what it cut short). An element with 50,000
// children thus costs a search with 100 left 101 pushes, not 50,000.
size_t reachable(const std::vector<Element>& children, int64_t budget,
                 const std::unordered_set<uintptr_t>& path) {
    size_t taken = 0;
    int64_t costing = 0;
    while (taken < children.size() && costing <= std::max<int64_t>(budget, 0)) {
        if (!onPath(path, children[taken])) ++costing;
        ++taken;
    }
    return taken;
}

// An element that the walk without stamps has still to take.
struct Pending {
    Element element;
    AncestorLink ancestors;
    // Set for the entry that closes an element once its children are done.
    bool closing = false;
};

}  // namespace

// What a search holds between its calls: where its walk stands, so that a
// search stopped by a deadline goes on from there.
struct SearchImpl {
    Element in;
    // Counted among the searches, and its window prepared.
    bool counted = false;
    bool begun = false;
    // The walk where the backend gives no stamp: its pending elements and
    // what it found so far.
    bool unstamped = false;
    std::vector<Pending> pending;
    SpeakerSet found;
    // The walk that keeps what it found: the window's stamp when the search
    // began, what was found the last time, the records built so far under
    // `top`, and the entries still to take.
    std::optional<AxStamp> stamp;
    FoundLink previous;
    Found top;
    std::vector<Entry> stack;
    bool cut = false;
    // The keys of the elements on the path to the entry taken next.
    std::unordered_set<uintptr_t> path;
};

namespace {

// Whether the search should stop before reading another element: once it
// has read one in this call, the deadline counts, so that every call moves
// the walk on, however slow each read is.
bool pastDeadline(double deadline, int64_t readNow) {
    return readNow > 0 && deadline != NO_DEADLINE && monotonicSeconds() >= deadline;
}

// The search where the backend gives no stamp for the subtree, as on macOS:
// nothing found there can be taken again at the next search, so the walk
// holds no more than its pending elements and the nodes and handles of the
// path above them, and records nothing of what it read. False when the
// deadline stopped it.
bool walkUnstamped(SearchImpl& search, int64_t& budget, ScanStats& stats, double deadline) {
    std::vector<Pending>& stack = search.pending;
    std::unordered_set<uintptr_t>& path = search.path;
    int64_t readNow = 0;
    while (!stack.empty() && budget > 0) {
        if (!stack.back().closing && pastDeadline(deadline, readNow)) return false;
        Pending entry = std::move(stack.back());
        stack.pop_back();
        if (entry.closing) {
            leavePath(path, entry.element);
            continue;
        }
        if (onPath(path, entry.element)) {
            release(std::move(entry.ancestors));
            continue;
        }
        --budget;
        ++stats.nodes;
        ++readNow;
        Node node = readNode(entry.element, SEARCH_ATTRIBUTES);
        Judged judged = judge(node, entry.element, entry.ancestors.get());
        if (judged.speaker) search.found.insert(std::move(*judged.speaker));
        if (!node.children.empty()) {
            enterPath(path, entry.element);
            stack.push_back({entry.element, nullptr, true});
            auto link = std::make_shared<Ancestor>(
                Ancestor{std::move(node), entry.element, entry.ancestors});
            const std::vector<Element>& children = link->node.children;
            // Last child first, so that the first child is taken next.
            for (size_t i = reachable(children, budget, path); i-- > 0;)
                stack.push_back({children[i], link});
        }
        release(std::move(entry.ancestors));
    }
    // Entries left when the budget ran out are dropped unread.
    while (!stack.empty()) {
        release(std::move(stack.back().ancestors));
        stack.pop_back();
    }
    return true;
}

// The walk that keeps what it found below each element, for the next search
// of the window. False when the deadline stopped it.
bool walkStamped(SearchImpl& search, int64_t& budget, ScanStats& stats, double deadline) {
    const Element& in = search.in;
    std::vector<Entry>& stack = search.stack;
    std::unordered_set<uintptr_t>& path = search.path;
    bool& cut = search.cut;
    int64_t readNow = 0;
    while (!stack.empty()) {
        if (!cut && !stack.back().closing && budget > 0 && pastDeadline(deadline, readNow))
            return false;
        Entry entry = std::move(stack.back());
        stack.pop_back();
        if (entry.closing) {
            leavePath(path, entry.element);
            // Once the budget ran out, the element was not read in full.
            if (cut) entry.closing->cut = true;
            add(*entry.into, std::move(entry.closing));
            release(std::move(entry.ancestors));
            continue;
        }
        if (budget <= 0) cut = true;
        if (cut) {
            // Entries left when the budget ran out are dropped unread.
            release(std::move(entry.ancestors));
            continue;
        }
        if (onPath(path, entry.element)) {
            release(std::move(entry.ancestors));
            continue;
        }
        std::optional<AxStamp> now =
            entry.element == in ? search.stamp : axSubtreeStamp(entry.element);
        if (entry.element != in && stillHolds(entry.previous, now, false, budget)) {
            budget -= entry.previous->count;
            stats.nodes += entry.previous->count;
            // What the budget left unread in it is left unread again.
            if (entry.previous->cut) cut = true;
            add(*entry.into, entry.previous);
            release(std::move(entry.ancestors));
            continue;
        }
        --budget;
        ++stats.nodes;
        ++readNow;

        Node node = readNode(entry.element, SEARCH_ATTRIBUTES);
        auto record = std::make_shared<Found>();
        record->stamp = now;
        record->element = entry.element;
        record->count = 1;
        record->stamped = now.has_value();
        Judged judged = judge(node, entry.element, entry.ancestors.get());
        record->reach = judged.reach;
        if (judged.unsure) record->stamped = false;
        if (judged.speaker) {
            record->speakers.push_back(std::move(*judged.speaker));
            record->sources.push_back(std::move(judged.source));
        }
        if (node.children.empty()) {
            add(*entry.into, std::move(record));
            release(std::move(entry.ancestors));
            continue;
        }
        // What was found below each child last time, by the child's key.
        std::unordered_map<uintptr_t, FoundLink> before;
        if (entry.previous)
            for (const FoundLink& child : entry.previous->children)
                if (child->stamp) before.emplace(child->stamp->key, child);
        auto link =
            std::make_shared<Ancestor>(Ancestor{std::move(node), entry.element, entry.ancestors});
        const std::vector<Element>& children = link->node.children;
        Found* into = record.get();
        enterPath(path, entry.element);
        stack.push_back({entry.element, entry.ancestors, nullptr, entry.into, std::move(record)});
        // Last child first, so that the first child is taken next.
        for (size_t i = reachable(children, budget, path); i-- > 0;) {
            FoundLink last;
            if (!before.empty())
                if (std::optional<AxStamp> key = axSubtreeStamp(children[i]))
                    if (auto it = before.find(key->key); it != before.end()) last = it->second;
            stack.push_back({children[i], link, std::move(last), into, nullptr});
        }
        release(std::move(entry.ancestors));
    }

    if (!search.top.children.empty()) {
        FoundLink root = std::move(search.top.children.front());
        search.found.insert(root->speakers.begin(), root->speakers.end());
        // Kept for the next search, also when the budget cut it short: what
        // was read in full below it can still be taken as it is.
        if (search.stamp && root->stamp) {
            kept[search.stamp->key] = {std::move(root), searches};
        } else {
            release(std::move(root));
        }
        search.top.children.clear();
    }
    release(std::move(search.previous));
    return true;
}

// Counts the search, prepares its window and looks at what the last search
// of the window found. False when the deadline stopped the preparation;
// true once the walk can start, or when what was found last time still
// holds as a whole (then the search is done, with its speakers in
// `search.found`).
enum class Begin { LATER, WALK, DONE };
Begin begin(SearchImpl& search, int64_t& budget, ScanStats& stats, double deadline) {
    const Element& in = search.in;
    if (!search.counted) {
        search.counted = true;
        ++searches;
        std::erase_if(kept,
                      [](const auto& k) { return k.second.searchedAt + KEEP_SEARCHES < searches; });
        std::erase_if(prepared, [](const auto& p) {
            return p.second.searchedAt + PREFETCH_AGAIN_SEARCHES <= searches;
        });
    }
    // Before the stamp is taken, as what the preparation puts into the
    // backend's memory may move it.
    if (!prepareUnknown(in, budget, deadline)) return Begin::LATER;
    search.begun = true;

    std::optional<AxStamp> stamp = axSubtreeStamp(in);
    if (!stamp) {
        search.unstamped = true;
        search.pending.push_back({in, nullptr});
        return Begin::WALK;
    }
    FoundLink previous;
    if (auto it = kept.find(stamp->key); it != kept.end()) previous = std::move(it->second.found);
    kept.erase(stamp->key);
    if (previous) {
        // An accessible id may change without any event. The ids that the
        // speakers found last time carry are asked for (the backend does so
        // when they are old enough), so that such a change moves the stamps
        // before they are compared.
        for (const Element& source : previous->sources) {
            std::optional<AxValue> ignored;
            axCopyAttributeValue(source, IDENTIFIER_ATTRIBUTE, ignored);
        }
        stamp = axSubtreeStamp(in);
        if (stillHolds(previous, stamp, true, budget)) {
            budget -= previous->count;
            stats.nodes += previous->count;
            search.found.insert(previous->speakers.begin(), previous->speakers.end());
            kept[stamp->key] = {std::move(previous), searches};
            return Begin::DONE;
        }
    }
    search.stamp = stamp;
    search.previous = previous;
    search.stack.push_back({in, nullptr, std::move(previous), &search.top, nullptr});
    return Begin::WALK;
}

}  // namespace

bool operator==(const Speaker& a, const Speaker& b) {
    return canonicallyEqual(a.name, b.name) && canonicallyEqual(a.id, b.id);
}

size_t SpeakerHash::operator()(const Speaker& speaker) const {
    // Hashing the normal forms keeps canonically equivalent speakers in one
    // bucket, as equality requires.
    std::hash<std::string> hash;
    size_t seed = hash(nfc(speaker.name));
    return seed ^ (hash(nfc(speaker.id)) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

namespace {

// A search given up before its end (the watched application relaunched
// while a poll went on) lets go of its entries one at a time, as a finished
// walk does: the paths of a very deep tree would otherwise be destroyed by
// nested destructor calls.
void dropSearch(SearchImpl* search) {
    while (!search->stack.empty()) {
        Entry& entry = search->stack.back();
        release(std::move(entry.ancestors));
        release(std::move(entry.previous));
        release(std::move(entry.closing));
        search->stack.pop_back();
    }
    while (!search->pending.empty()) {
        release(std::move(search->pending.back().ancestors));
        search->pending.pop_back();
    }
    for (FoundLink& child : search->top.children) release(std::move(child));
    release(std::move(search->previous));
    delete search;
}

}  // namespace

Search startSearch(const Element& in) {
    Search search(new SearchImpl, dropSearch);
    search->in = in;
    return search;
}

bool continueSearch(const Search& search, int64_t& budget, ScanStats& stats, double deadline,
                    SpeakerSet& found) {
    SearchImpl& s = *search;
    if (!s.begun) {
        switch (begin(s, budget, stats, deadline)) {
            case Begin::LATER:
                return false;
            case Begin::DONE:
                found.insert(s.found.begin(), s.found.end());
                return true;
            case Begin::WALK:
                break;
        }
    }
    bool done = s.unstamped ? walkUnstamped(s, budget, stats, deadline)
                            : walkStamped(s, budget, stats, deadline);
    if (!done) return false;
    found.insert(s.found.begin(), s.found.end());
    return true;
}

SpeakerSet findSpeakers(const Element& in, int64_t& budget, ScanStats& stats) {
    SpeakerSet found;
    continueSearch(startSearch(in), budget, stats, NO_DEADLINE, found);
    return found;
}

}  // namespace voxtrail
