// Which toolkit an application runs, as it says itself (toolkit_linux.cpp),
// asked once per application.
#pragma once

#include <glib.h>

#include "voxtrail/accessibility/atspi/client_linux.h"

namespace voxtrail {
namespace atspi {

// What an application said of its toolkit: whether it is a browser engine,
// which announces every change of its children; whether it is GTK, which
// announces the new bounds of every element laid out again; whether its
// bridge answers a request for all of an element's Accessible properties at
// once (GetAll); else when it may be asked again.
struct Toolkit {
    bool known = false;
    bool browser = false;
    bool layout = false;
    bool propertySets = false;
    gint64 askAgainAt = 0;
};

const Toolkit& toolkitOf(Accessible* window);
// Whether the window's application is a browser engine.
bool announcesChildren(Accessible* window);
// Whether the announced bounds tell where to check the window: its toolkit
// announces them, and voxtrail listens for them.
bool boundsGuideChecks(Accessible* window);
// Whether the element's application is known to answer GetAll.
bool answersPropertySets(Accessible* accessible);

}  // namespace atspi
}  // namespace voxtrail
