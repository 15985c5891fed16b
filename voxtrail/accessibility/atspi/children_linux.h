// Reading an element's children (children_linux.cpp): from the cache, else
// over the bus, and putting a list read over the bus into the cache; the
// rows of a view that manages its descendants, asked for as read; and how
// far an application's lists are trusted (ChildrenMemo, and per
// application the checks of its lists against its child counts).
#pragma once

#include <dbus/dbus.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "voxtrail/accessibility/atspi/client_linux.h"

namespace voxtrail {
namespace atspi {

// What is remembered of an element's list of children, its memo's part (see
// memo_linux.h).
struct ChildrenMemo {
    // The cached list of children was taken from the element's own answer.
    bool childrenConfirmed = false;
    // The element listed more children than are kept in the cache, so its
    // list is read anew by every pass (readPass); the list of this pass
    // serves its other reads in the same pass.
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
};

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

// The element's children: from the cache when it keeps them, else
// in one request. Each entry carries a reference of its own.
std::optional<std::vector<Accessible*>> childrenOf(Accessible* accessible);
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
// Whether a list names the same children, in the same order, as the cached
// one.
bool sameChildren(Accessible* parent, const std::vector<Accessible*>& listed);
void releaseAll(std::vector<Accessible*>& list);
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
// Drops the rows remembered for an element that manages its descendants.
void forgetRows(ChildrenMemo& memo);
// The element's parent, with a reference of its own: the cached one, else
// asked for in one request; null when it has none or did not answer.
Accessible* requestParent(Accessible* accessible);
// The parent's child at `index`, asked for in one request.
Accessible* requestChildAt(Accessible* parent, int index);
// Takes a GetChildren answer as the element's confirmed list of children,
// as childrenOf() does for its first read; the entries' references are
// released.
void confirmChildren(Accessible* accessible, std::vector<Accessible*>& listed);
// Whether childrenOf() would ask the element for its own list before taking
// the cached one.
bool childrenUnconfirmed(Accessible* accessible);
// Whether the application's lists of children have matched their counts
// often enough to be taken as they come, without a count beside them.
bool listsPassedChecks(Accessible* accessible);
// Whether one of the application's lists failed to match its count: its
// lists are then never taken without a count.
bool listsFailedChecks(Application* app);
// Whether a list of `listed` children that the element gave may be put into
// the cache as it is: its application's lists passed their checks, or the
// count asked just before it (ChildrenMemo::countedChildren) matches, which
// counts as one more check passed; a count that does not match fails the
// application's checks for good, as a read's would.
bool listMatchesCount(Accessible* accessible, size_t listed);
// Takes a GetChildren answer that a batch brought: into the cache where
// listMatchesCount allows, kept for this pass alone when too long for it; the
// entries' references are released.
void takeListed(Accessible* accessible, std::vector<Accessible*>& children);
// Whether a read of the element would ask for its list of children: it can
// hold children, the list is not cached, and it is not one kept out of the
// cache for its length.
bool listWanted(Accessible* accessible);

}  // namespace atspi
}  // namespace voxtrail
