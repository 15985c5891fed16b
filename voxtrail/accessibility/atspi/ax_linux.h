// What ax_linux.cpp owns below the accessibility seam: the element handles,
// the start of the connection to the accessibility bus, and how long a
// request is waited for.
#pragma once

#include <glib.h>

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

// Connects to the accessibility bus once; false when it cannot be reached.
bool ensureStarted();
// Whether the connection was made; nothing crosses the bus unless it was.
bool busReachable();
bool busConnected();
// How long a request is waited for (axSetMessagingTimeout), and a new wait
// for those that follow; the old wait is handed back.
int requestTimeoutMs();
int setRequestTimeoutMs(int timeoutMs);
// Gives a request that failed without saying so an error of its own.
void setNoAnswer(GError*& error);
// A GError is consumed here; true when there was one.
bool failed(GError*& error);

Element wrap(Accessible* accessible, bool application);
// A handle of the parent's child at `index`, asked for when first read; it
// takes a reference of its own to the parent.
Element wrapDeferred(Accessible* parent, int index);
// Gives a deferred handle its element: the row remembered by the parent, else
// asked of the parent once; false when the handle names no element.
bool resolveDeferred(ElementImpl& element);
// Asks an application root for its bulk cache and listens for its departure.
void prepareApplication(Accessible* app);

}  // namespace atspi
}  // namespace voxtrail
