// Reading many elements at once (batch_linux.cpp): the dump's prefetch
// (axPrefetch), the windows' object attributes and lists of children asked
// together, and the fill of what the bulk cache did not give.
#pragma once

#include <cstddef>
#include <vector>

#include "voxtrail/accessibility/atspi/client_linux.h"

namespace voxtrail {
namespace atspi {

// Asks for the object attributes of these elements, all in flight at once,
// and remembers them (ReadMemo::domId); one that does not answer in time is
// left alone for a while, as after any timeout.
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

}  // namespace atspi
}  // namespace voxtrail
