// Reading one element (read_linux.cpp): the attributes the callers ask for,
// mapped onto AT-SPI properties and interfaces; what is remembered of an
// element's own properties between reads (ReadMemo, filled here and by the
// batches of requests_linux.cpp, forgotten on the events that announce a
// change, fresh_linux.cpp); and the passes over an application's windows.
#pragma once

#include <dbus/dbus.h>
#include <glib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "voxtrail/accessibility/atspi/ax_linux.h"
#include "voxtrail/accessibility/atspi/client_linux.h"
#include "voxtrail/accessibility/ax.h"

namespace voxtrail {
namespace atspi {

// What is remembered of one element's own properties, its memo's part (see
// memo_linux.h). Each group is filled by a successful read and dropped by
// the event that announces its change, or by age where no event does.
struct ReadMemo {
    // The accessible id, and when it was read (identifiers_linux.cpp says
    // for how long it is trusted).
    bool identifierKnown = false;
    gint64 identifierReadAt = 0;
    std::optional<std::string> identifier;
    // The DOM id and classes from the object attributes.
    bool attributesKnown = false;
    std::optional<std::string> domId;
    std::optional<std::string> domClass;
    bool valueKnown = false;
    std::optional<AxValue> value;
    // The role's names, for the role they were read for.
    bool roleTextKnown = false;
    Role roleTextFor = ROLE_INVALID;
    std::string roleName;
    std::string roleDescription;
    // The localized role name that a batch brought for the element's role.
    // It is asked of each element: a toolkit may name one role in several
    // ways (GTK 4 says "tab panel" and "group" for two panels).
    std::optional<std::string> localizedRole;
    Role localizedRoleFor = ROLE_INVALID;
    // For an application: its windows were listed once.
    bool windowsListed = false;
    // The extents asked for ahead of the read of AXPosition by a prefetch,
    // and when they came; the read takes them once.
    std::optional<Rect> prefetchedExtents;
    gint64 prefetchedAt = 0;
    // The extents read in the pass of that number (readPass), for the
    // element's later frame reads in the same pass: the AXSize read after
    // AXPosition, and the element met again.
    std::optional<Rect> passExtents;
    uint64_t extentsPass = 0;
};

int32_t readAttribute(const ElementImpl& element, std::string_view name,
                      std::optional<AxValue>& value);
bool readable(const Element& element);
// Starts a pass over the application's windows (axRefresh): takes what the
// bus brought, lists the windows, asks those that lack them for their object
// attributes, and runs each window's refresh (refreshWindow).
void refreshApplication(Accessible* app);
// Counts the passes over an application's windows: each dump, and each
// tick of a watch, starts one. What is read once per pass is kept for the
// pass of this number.
uint64_t readPass();
// When this process first asked the application's windows for their object
// attributes (refreshApplication); 0 before that.
gint64 attributesFirstAskedAt(Application* app);

std::optional<std::string> readName(Accessible* accessible);
// Records the DOM id and classes of a GetAttributes answer; the answer stays
// the caller's.
void recordAttributes(DBusMessage* reply, ReadMemo& memo);
// The rectangle in a GetExtents answer, whose (iiii) signature the caller
// checked; the answer stays the caller's.
Rect extentsInReply(DBusMessage* reply);
// Whether the element's interfaces name this one ("Text"): the cached
// ones, else asked for once.
bool listsInterface(Accessible* accessible, const char* interfaceName);
// Whether readValue reads the element's text, judged from the cache
// alone; false when the role or interfaces are not cached.
bool valueIsCachedText(Accessible* accessible);

}  // namespace atspi
}  // namespace voxtrail
