// The requests of many elements in flight at once (requests_linux.cpp),
// shared by the batches of batch_linux.cpp: what each asks, planned for the
// reads of one element, and the exchange that sends them and takes their
// answers into the cache and the elements' memos; and what the reads take
// from there that only a batch brings (the localized role names, the
// extents asked ahead).
#pragma once

#include <dbus/dbus.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "voxtrail/accessibility/atspi/ax_linux.h"
#include "voxtrail/accessibility/atspi/client_linux.h"
#include "voxtrail/accessibility/atspi/read_linux.h"

namespace voxtrail {
namespace atspi {

enum class Kind {
    ROW,
    ROLE_DESCRIPTION,
    TEXT,
    IDENTIFIER,
    ATTRIBUTES,
    EXTENTS,
    CHILDREN,
    // What the cache keeps, for an element that its bulk cache did not give
    // (fillUncached). The name and description, with the accessible id and
    // the child count, come in one request for all of the element's
    // Accessible properties where the application answers it.
    PROPERTY_SET,
    NAME,
    DESCRIPTION,
    ROLE,
    STATES,
    INTERFACES,
    CHILD_LIST,
    // The child count that a list is checked against, for an application
    // whose lists have not passed their checks yet (asked just before it).
    CHILD_COUNT
};

// A set of kinds, one bit each.
using Kinds = uint32_t;
constexpr Kinds kindBit(Kind kind) { return Kinds{1} << unsigned(kind); }
static_assert(unsigned(Kind::CHILD_COUNT) < 32);

struct Request {
    Accessible* accessible = nullptr;
    Kind kind = Kind::TEXT;
    // The connection and serial it was sent with, while it is in flight.
    DBusConnection* bus = nullptr;
    dbus_uint32_t serial = 0;
    gint64 sentAt = 0;
    // For a row: the handle that names it by its parent and index.
    ElementImpl* row = nullptr;
    // The child count that an answer to PROPERTY_SET gave.
    std::optional<int32_t> childCount = std::nullopt;
};

// The kinds of request that the reads of `names` may make and that a batch
// asks for ahead of them, from the table of the attributes' readers
// (read_linux.cpp).
Kinds aheadOf(std::span<const std::string_view> names);
// The requests that the reads of `names` would make of one element, leaving
// out what the cache keeps or the element's memo remembers.
void plan(Accessible* a, std::span<const std::string_view> names, std::vector<Request>& out);
// Sends the requests, many in flight at once, and takes each answer as it
// comes. Past the deadline nothing more is sent; false when that left
// requests unsent.
bool exchange(std::vector<Request>& requests, double deadline = NO_DEADLINE);
// Whether the element's application answered a request for all of an
// element's Accessible properties at once (GetAll) with an error other than
// that the element does not exist: its elements are asked for each property
// alone.
bool refusesPropertySets(Accessible* accessible);

// The localized name of the element's role, when a batch brought it.
std::optional<std::string> knownRoleDescription(Accessible* accessible, Role role);
void noteRoleDescription(Accessible* accessible, Role role, const std::string& text);
// The extents a prefetch brought for the element's next AXPosition read, if
// still young; they are handed out once.
std::optional<Rect> takePrefetchedExtents(ReadMemo& memo);

}  // namespace atspi
}  // namespace voxtrail
