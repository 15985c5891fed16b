// How long an accessible id is trusted (identifiers_linux.cpp): it changes
// without an event, so a remembered id is used for a while after it was
// read, within a budget of checks per second; and whether an application
// offers ids at all.
#pragma once

#include <glib.h>

#include <string_view>

#include "voxtrail/accessibility/atspi/client_linux.h"

namespace voxtrail {
namespace atspi {

struct ReadMemo;

// Whether the remembered accessible id is still young enough to be used.
bool identifierFresh(Accessible* accessible, const ReadMemo& memo);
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

}  // namespace atspi
}  // namespace voxtrail
