// Which toolkit an application runs, as it says itself: browsers announce
// every change of their children and are checked only as a safety net, GTK
// announces the bounds of what it lays out again, which point the checks at
// the box that changed (checks_linux.cpp, bounds_linux.cpp).
#include "voxtrail/accessibility/atspi/toolkit_linux.h"

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "voxtrail/accessibility/atspi/bounds_linux.h"
#include "voxtrail/accessibility/atspi/calls_linux.h"

namespace voxtrail {
namespace atspi {

// What the window's application said of its toolkit. The answer is asked
// once per application, of the application's own element where it is
// known (GTK 4 names its toolkit there only; an answer without a name
// counts too); an application whose request failed counts as neither a
// browser nor GTK, and is asked again TOOLKIT_ASK_AGAIN_US later, not at
// every tick.
const Toolkit& toolkitOf(Accessible* window) {
    constexpr gint64 TOOLKIT_ASK_AGAIN_US = 10 * G_USEC_PER_SEC;
    static const Toolkit UNKNOWN;
    // Per application, by its unique bus name.
    static std::unordered_map<std::string, Toolkit> toolkits;
    Application* app = window->app;
    if (!app || !app->bus_name) return UNKNOWN;
    Toolkit& toolkit = toolkits[app->bus_name];
    gint64 now = g_get_monotonic_time();
    if (toolkit.known || now < toolkit.askAgainAt) return toolkit;
    Accessible* asked = app->root ? app->root : window;
    std::optional<std::string> name =
        takeReplyText(elementProperty(asked, "org.a11y.atspi.Application", "ToolkitName", "s"));
    if (!name) {
        toolkit.askAgainAt = now + TOOLKIT_ASK_AGAIN_US;
        return toolkit;
    }
    std::string_view said = *name;
    toolkit.known = true;
    toolkit.browser = said == "Chromium" || said == "Gecko";
    // GTK 3 says "gtk", GTK 4 "GTK".
    toolkit.layout = g_ascii_strcasecmp(name->c_str(), "gtk") == 0;
    // GTK 4 answers GetAll as GDBus does for any object, and GTK 3 and the
    // browsers through the ATK bridge's router. Qt 5's bridge reads a second
    // argument that GetAll does not have, and its application ends; any
    // other toolkit is asked property by property.
    toolkit.propertySets = toolkit.browser || toolkit.layout;
    return toolkit;
}

bool answersPropertySets(Accessible* accessible) { return toolkitOf(accessible).propertySets; }

// Whether the window's application is a browser engine. Browsers announce
// every change of their children, as screen readers rely on it for web
// pages, and a check costs them several times what it costs GTK; so their
// windows are checked only as a safety net, at a sixth of the pace.
bool announcesChildren(Accessible* window) { return toolkitOf(window).browser; }

// Whether the announced bounds tell where to check the window: its toolkit
// announces them, and voxtrail listens for them.
bool boundsGuideChecks(Accessible* window) {
    return toolkitOf(window).layout && !boundsMuted() && !boundsOverBudget();
}

}  // namespace atspi
}  // namespace voxtrail
