// Reading one element: the macOS attribute names that the callers ask for,
// mapped onto AT-SPI properties and interfaces as docs/linux.md's table
// shows. Name, role, description, states, interfaces and children come from
// libatspi's cache; the rest is remembered per element (fresh_linux.cpp says
// for how long).
#include <algorithm>
#include <cmath>
#include <cstring>

#include "voxtrail/accessibility/atspi/atspi_linux.h"

namespace voxtrail {
namespace atspi {
namespace {

struct RoleName {
    AtspiRole role;
    const char* name;
};

// AT-SPI roles with an obvious macOS counterpart; every other role is given
// by its AT-SPI name.
constexpr RoleName MAC_ROLES[] = {
    {ATSPI_ROLE_FRAME, "AXWindow"},
    {ATSPI_ROLE_WINDOW, "AXWindow"},
    {ATSPI_ROLE_DIALOG, "AXWindow"},
    {ATSPI_ROLE_APPLICATION, "AXApplication"},
    {ATSPI_ROLE_LABEL, "AXStaticText"},
    {ATSPI_ROLE_STATIC, "AXStaticText"},
    {ATSPI_ROLE_CAPTION, "AXStaticText"},
    {ATSPI_ROLE_PUSH_BUTTON, "AXButton"},
    {ATSPI_ROLE_TOGGLE_BUTTON, "AXCheckBox"},
    {ATSPI_ROLE_CHECK_BOX, "AXCheckBox"},
    {ATSPI_ROLE_RADIO_BUTTON, "AXRadioButton"},
    {ATSPI_ROLE_FILLER, "AXGroup"},
    {ATSPI_ROLE_PANEL, "AXGroup"},
    {ATSPI_ROLE_SECTION, "AXGroup"},
    {ATSPI_ROLE_GROUPING, "AXGroup"},
    {ATSPI_ROLE_FORM, "AXGroup"},
    {ATSPI_ROLE_PARAGRAPH, "AXGroup"},
    {ATSPI_ROLE_LIST_ITEM, "AXGroup"},
    {ATSPI_ROLE_VIEWPORT, "AXGroup"},
    {ATSPI_ROLE_CANVAS, "AXGroup"},
    {ATSPI_ROLE_DRAWING_AREA, "AXGroup"},
    {ATSPI_ROLE_ENTRY, "AXTextField"},
    {ATSPI_ROLE_TEXT, "AXTextField"},
    {ATSPI_ROLE_PASSWORD_TEXT, "AXTextField"},
    {ATSPI_ROLE_DOCUMENT_TEXT, "AXTextArea"},
    {ATSPI_ROLE_SLIDER, "AXSlider"},
    {ATSPI_ROLE_DOCUMENT_WEB, "AXWebArea"},
    {ATSPI_ROLE_DOCUMENT_FRAME, "AXWebArea"},
    {ATSPI_ROLE_SCROLL_PANE, "AXScrollArea"},
    {ATSPI_ROLE_SCROLL_BAR, "AXScrollBar"},
    {ATSPI_ROLE_LIST, "AXList"},
    {ATSPI_ROLE_LIST_BOX, "AXList"},
    {ATSPI_ROLE_TABLE, "AXTable"},
    {ATSPI_ROLE_TREE_TABLE, "AXOutline"},
    {ATSPI_ROLE_TREE, "AXOutline"},
    {ATSPI_ROLE_TABLE_ROW, "AXRow"},
    {ATSPI_ROLE_TABLE_CELL, "AXCell"},
    {ATSPI_ROLE_MENU_BAR, "AXMenuBar"},
    {ATSPI_ROLE_MENU, "AXMenu"},
    {ATSPI_ROLE_POPUP_MENU, "AXMenu"},
    {ATSPI_ROLE_MENU_ITEM, "AXMenuItem"},
    {ATSPI_ROLE_CHECK_MENU_ITEM, "AXMenuItem"},
    {ATSPI_ROLE_RADIO_MENU_ITEM, "AXMenuItem"},
    {ATSPI_ROLE_COMBO_BOX, "AXComboBox"},
    {ATSPI_ROLE_IMAGE, "AXImage"},
    {ATSPI_ROLE_ICON, "AXImage"},
    {ATSPI_ROLE_LINK, "AXLink"},
    {ATSPI_ROLE_HEADING, "AXHeading"},
    {ATSPI_ROLE_PROGRESS_BAR, "AXProgressIndicator"},
    {ATSPI_ROLE_LEVEL_BAR, "AXLevelIndicator"},
    {ATSPI_ROLE_TOOL_BAR, "AXToolbar"},
    {ATSPI_ROLE_PAGE_TAB_LIST, "AXTabGroup"},
    {ATSPI_ROLE_PAGE_TAB, "AXRadioButton"},
    {ATSPI_ROLE_SPLIT_PANE, "AXSplitGroup"},
    {ATSPI_ROLE_SPIN_BUTTON, "AXIncrementor"},
    {ATSPI_ROLE_TOOL_TIP, "AXHelpTag"},
    {ATSPI_ROLE_DATE_EDITOR, "AXDateField"},
    {ATSPI_ROLE_COLOR_CHOOSER, "AXColorWell"},
    {ATSPI_ROLE_SEPARATOR, "AXSplitter"},
    {ATSPI_ROLE_PUSH_BUTTON_MENU, "AXMenuButton"},
};

std::optional<AtspiRole> readRole(AtspiAccessible* accessible) {
    if (cached(accessible, ATSPI_CACHE_ROLE)) return accessible->role;
    // libatspi would answer a failed request with the role it had before.
    DBusMessage* reply =
        callElement(accessible, "org.a11y.atspi.Accessible", "GetRole", "u", DBUS_TYPE_INVALID);
    if (!reply) return std::nullopt;
    dbus_uint32_t role = unsignedIn(reply).value_or(ATSPI_ROLE_INVALID);
    dbus_message_unref(reply);
    // Kept in libatspi's cache, which follows the role's change events.
    noteActivity();
    accessible->role = AtspiRole(role);
    _atspi_accessible_add_cache(accessible, ATSPI_CACHE_ROLE);
    return AtspiRole(role);
}

std::optional<std::string> readDescription(AtspiAccessible* accessible) {
    if (!mayRead(accessible, ATSPI_CACHE_DESCRIPTION)) return std::nullopt;
    GError* error = nullptr;
    gchar* text = remote(accessible, error,
                         [&] { return atspi_accessible_get_description(accessible, &error); });
    return takeText(text, error);
}

bool implements(AtspiAccessible* accessible, const char* interfaceName) {
    return mayRead(accessible, ATSPI_CACHE_INTERFACES) && listsInterface(accessible, interfaceName);
}

// The macOS role and the localized role name, remembered per role.
bool readRoleTexts(AtspiAccessible* accessible, AtspiRole role, Memo& memo) {
    if (memo.roleTextKnown && memo.roleTextFor == role) return true;
    std::string name;
    for (const RoleName& r : MAC_ROLES)
        if (r.role == role) name = r.name;
    if (name.empty() && role >= 0 && role < ATSPI_ROLE_COUNT && role != ATSPI_ROLE_EXTENDED) {
        gchar* known = atspi_role_get_name(role);
        if (known) name = known;
        g_free(known);
    }
    if (name.empty()) {
        std::optional<std::string> roleName = takeReplyText(callElement(
            accessible, "org.a11y.atspi.Accessible", "GetRoleName", "s", DBUS_TYPE_INVALID));
        if (!roleName) return false;
        name = *roleName;
    }
    std::optional<std::string> description = knownRoleDescription(accessible, role);
    if (!description) {
        description = takeReplyText(callElement(accessible, "org.a11y.atspi.Accessible",
                                                "GetLocalizedRoleName", "s", DBUS_TYPE_INVALID));
        if (!description) return false;
        noteRoleDescription(accessible, role, *description);
    }
    memo.roleName = std::move(name);
    memo.roleDescription = std::move(*description);
    memo.roleTextFor = role;
    memo.roleTextKnown = true;
    return true;
}

// Whether an element's value is its text: editable text, and the Text of an
// element whose text is what it shows (a label, a text field, a table cell).
// A text field need not offer EditableText (Qt Quick's do not), and a cell's
// Value, where it has one, is a number behind its text (a spreadsheet cell
// that reads "Dave is speaking" says 0 there).
bool valueIsText(AtspiAccessible* accessible, AtspiRole role) {
    if (implements(accessible, "EditableText")) return true;
    const char* macRole = "";
    for (const RoleName& r : MAC_ROLES)
        if (r.role == role) macRole = r.name;
    bool showsText = std::strcmp(macRole, "AXStaticText") == 0 ||
                     std::strcmp(macRole, "AXTextField") == 0 ||
                     std::strcmp(macRole, "AXTextArea") == 0 || std::strcmp(macRole, "AXCell") == 0;
    return showsText && implements(accessible, "Text");
}

// The value of an element: its text where that is what it shows
// (valueIsText), else the current number of the Value interface. Absent for
// the rest.
int32_t readValue(AtspiAccessible* accessible, std::optional<AxValue>& value) {
    Memo& memo = memoOf(accessible);
    if (memo.valueKnown) {
        value = memo.value;
        return value ? AX_SUCCESS : AX_NO_VALUE;
    }
    std::optional<AtspiRole> role = readRole(accessible);
    if (!role) return AX_FAILURE;
    std::optional<AxValue> result;
    if (valueIsText(accessible, *role)) {
        dbus_int32_t from = 0;
        dbus_int32_t to = -1;
        std::optional<std::string> got = takeReplyText(
            callElement(accessible, "org.a11y.atspi.Text", "GetText", "s", DBUS_TYPE_INT32, &from,
                        DBUS_TYPE_INT32, &to, DBUS_TYPE_INVALID));
        if (!got) return AX_FAILURE;
        result = AxValue{std::move(*got)};
    } else if (implements(accessible, "Value")) {
        DBusMessage* reply =
            elementProperty(accessible, "org.a11y.atspi.Value", "CurrentValue", "d");
        if (!reply) return AX_FAILURE;
        double number = doubleIn(reply).value_or(0);
        dbus_message_unref(reply);
        // A whole number is handed on as an integer, which is how the
        // platform's own number objects describe themselves.
        if (std::isfinite(number) && number == std::trunc(number) && std::fabs(number) < 9.0e15)
            result = AxValue{static_cast<int64_t>(number)};
        else
            result = AxValue{number};
    }
    memo.valueKnown = true;
    memo.value = result;
    value = std::move(result);
    return value ? AX_SUCCESS : AX_NO_VALUE;
}

int32_t readIdentifier(AtspiAccessible* accessible, std::optional<AxValue>& value) {
    // An application without the property has no ids to read.
    if (offersNoIdentifiers(accessible)) return AX_NO_VALUE;
    Memo& memo = memoOf(accessible);
    bool due = !memo.identifierKnown || !identifierFresh(accessible, memo);
    if (due && mayCall(accessible)) {
        // A check that fails keeps what was known: the id is no less true
        // for an application that is busy for a moment. An answer that the
        // property does not exist is an answer: the element has no id.
        std::string errorName;
        std::optional<std::string> got = takeReplyText(elementProperty(
            accessible, "org.a11y.atspi.Accessible", "AccessibleId", "s", &errorName));
        bool unsupported = !got && identifierUnsupported(errorName);
        if (got || unsupported) {
            noteIdentifierAnswer(accessible, !unsupported);
            std::optional<std::string> now;
            if (got && !got->empty()) now = *got;
            // An id changes without any event.
            if (memo.identifierKnown && now != memo.identifier) noteChanged(accessible);
            memo.identifierReadAt = identifierReadStamp(!memo.identifierKnown);
            memo.identifierKnown = true;
            memo.identifier.reset();
            if (got && !got->empty()) memo.identifier = std::move(*got);
        }
    }
    if (!memo.identifierKnown) return AX_FAILURE;
    if (!memo.identifier) return AX_NO_VALUE;
    value = AxValue{*memo.identifier};
    return AX_SUCCESS;
}

}  // namespace

bool listsInterface(AtspiAccessible* accessible, const char* interfaceName) {
    GArray* names = atspi_accessible_get_interfaces(accessible);
    if (!names) return false;
    bool found = false;
    for (guint i = 0; i < names->len && !found; ++i)
        found = std::strcmp(g_array_index(names, gchar*, i), interfaceName) == 0;
    for (guint i = 0; i < names->len; ++i) g_free(g_array_index(names, gchar*, i));
    g_array_free(names, TRUE);
    return found;
}

AtspiRect extentsInReply(DBusMessage* reply) {
    std::array<int32_t, 4> n = extentsIn(reply).value_or(std::array<int32_t, 4>{});
    return AtspiRect{n[0], n[1], n[2], n[3]};
}

void recordAttributes(DBusMessage* reply, Memo& memo) {
    DomAttributes found = domAttributesIn(reply).value_or(DomAttributes{});
    memo.domId = std::move(found.id);
    memo.domClass = std::move(found.classes);
    memo.attributesKnown = true;
}

namespace {

bool readAttributes(AtspiAccessible* accessible, Memo& memo) {
    if (memo.attributesKnown) return true;
    DBusMessage* reply = callElement(accessible, "org.a11y.atspi.Accessible", "GetAttributes",
                                     "a{ss}", DBUS_TYPE_INVALID);
    if (!reply) return false;
    recordAttributes(reply, memo);
    dbus_message_unref(reply);
    return true;
}

AxList splitClasses(std::string_view text) {
    AxList classes;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && g_ascii_isspace(text[i])) ++i;
        size_t start = i;
        while (i < text.size() && !g_ascii_isspace(text[i])) ++i;
        if (i > start) classes.push_back(AxValue{std::string(text.substr(start, i - start))});
    }
    return classes;
}

int32_t readChildren(AtspiAccessible* accessible, std::optional<AxValue>& value) {
    if (std::optional<int> count = deferredChildCount(accessible)) {
        // Each child is asked for only when the walk reaches it, so a poll
        // or a dump asks for no more rows than its budget reads.
        AxList list;
        list.reserve(size_t(*count));
        for (int i = 0; i < *count; ++i) list.push_back(AxValue{wrapDeferred(accessible, i)});
        value = AxValue{std::move(list)};
        return AX_SUCCESS;
    }
    std::optional<std::vector<AtspiAccessible*>> children = childrenOf(accessible);
    if (!children) return AX_FAILURE;
    AxList list;
    list.reserve(children->size());
    for (AtspiAccessible* child : *children) list.push_back(AxValue{wrap(child, false)});
    value = AxValue{std::move(list)};
    return AX_SUCCESS;
}

std::optional<AtspiRect> readExtents(AtspiAccessible* accessible) {
    if (!implements(accessible, "Component")) return std::nullopt;
    dbus_uint32_t screen = ATSPI_COORD_TYPE_SCREEN;
    DBusMessage* reply = callElement(accessible, "org.a11y.atspi.Component", "GetExtents", "(iiii)",
                                     DBUS_TYPE_UINT32, &screen, DBUS_TYPE_INVALID);
    if (!reply) return std::nullopt;
    AtspiRect rect = extentsInReply(reply);
    dbus_message_unref(reply);
    return rect;
}

}  // namespace

std::optional<std::string> readName(AtspiAccessible* accessible) {
    if (!mayRead(accessible, ATSPI_CACHE_NAME)) return std::nullopt;
    GError* error = nullptr;
    gchar* text =
        remote(accessible, error, [&] { return atspi_accessible_get_name(accessible, &error); });
    return takeText(text, error);
}

namespace {

int32_t readAttributeOnce(const ElementImpl& element, std::string_view name,
                          std::optional<AxValue>& value) {
    AtspiAccessible* a = element.accessible;
    if (name == "AXRole") {
        std::optional<AtspiRole> role = readRole(a);
        if (!role || !readRoleTexts(a, *role, memoOf(a))) return AX_FAILURE;
        value = AxValue{memoOf(a).roleName};
        return AX_SUCCESS;
    }
    if (name == "AXRoleDescription") {
        std::optional<AtspiRole> role = readRole(a);
        if (!role || !readRoleTexts(a, *role, memoOf(a))) return AX_FAILURE;
        value = AxValue{memoOf(a).roleDescription};
        return AX_SUCCESS;
    }
    if (name == "AXTitle" || name == "AXDescription") {
        std::optional<std::string> text = name == "AXTitle" ? readName(a) : readDescription(a);
        if (!text) return AX_FAILURE;
        value = AxValue{std::move(*text)};
        return AX_SUCCESS;
    }
    if (name == "AXValue") return readValue(a, value);
    if (name == "AXSubrole" || name == "AXHelp") return AX_NO_VALUE;
    if (name == "AXIdentifier") return readIdentifier(a, value);
    if (name == "AXDOMIdentifier" || name == "AXDOMClassList") {
        Memo& memo = memoOf(a);
        if (!readAttributes(a, memo)) return AX_FAILURE;
        if (name == "AXDOMIdentifier") {
            if (!memo.domId) return AX_NO_VALUE;
            value = AxValue{*memo.domId};
        } else {
            if (!memo.domClass) return AX_NO_VALUE;
            value = AxValue{splitClasses(*memo.domClass)};
        }
        return AX_SUCCESS;
    }
    if (name == "AXChildren") return readChildren(a, value);
    if (name == "AXWindows") {
        if (!element.application) return AX_ATTRIBUTE_UNSUPPORTED;
        // The first listing of an application's windows waits as long as a
        // lookup waits for its name: an application met for the first time
        // is still sending its bulk cache, which can be megabytes, and
        // answers nothing else until it is through.
        Memo& memo = memoOf(a);
        int timeoutMs = backend().timeoutMs;
        if (!memo.windowsListed) {
            backend().timeoutMs = std::max(timeoutMs, FIRST_ANSWER_TIMEOUT_MS);
            atspi_set_timeout(backend().timeoutMs, backend().timeoutMs);
        }
        int32_t code = readChildren(a, value);
        if (!memo.windowsListed) {
            backend().timeoutMs = timeoutMs;
            atspi_set_timeout(timeoutMs, timeoutMs);
        }
        if (code == AX_SUCCESS) memo.windowsListed = true;
        // Windows are listed at the start of every watch tick: the moment
        // to check that their cached trees still match the live ones.
        ++backend().readPass;
        if (code == AX_SUCCESS) {
            startStamps();
            for (const AxValue& window : std::get<AxList>(value->data)) {
                AtspiAccessible* w = std::get<Element>(window.data)->accessible;
                if (!w) continue;
                // Chromium started without its accessibility flag builds the
                // tree of its pages only once a client asks one of its
                // elements for its object attributes: no other request of a
                // poll turns it on (tried one by one: name, description,
                // child count, locale, accessible id, role, role name,
                // states), and the speaker search asks for the attributes of
                // an element only once it names a speaker. So each window is
                // asked for them once.
                Memo& windowMemo = memoOf(w);
                if (!windowMemo.attributesKnown && mayCall(w)) readAttributes(w, windowMemo);
                refreshWindow(w);
            }
        }
        return code;
    }
    if (name == "AXPosition" || name == "AXSize") {
        // One request serves both halves of a frame, and an element that
        // the walk meets again in the same pass (an application can list it
        // twice, or list an ancestor among its children): the extents read
        // in this pass are taken again.
        Memo& memo = memoOf(a);
        std::optional<AtspiRect> rect;
        if (memo.extentsPass == backend().readPass && memo.passExtents) {
            rect = memo.passExtents;
        } else {
            if (name == "AXPosition") rect = takePrefetchedExtents(memo);
            if (!rect) {
                if (!implements(a, "Component")) return AX_ATTRIBUTE_UNSUPPORTED;
                rect = readExtents(a);
            }
            if (!rect) return AX_FAILURE;
            memo.passExtents = rect;
            memo.extentsPass = backend().readPass;
        }
        if (name == "AXPosition")
            value = AxValue{AxPoint{double(rect->x), double(rect->y)}};
        else
            value = AxValue{AxSize{double(rect->width), double(rect->height)}};
        return AX_SUCCESS;
    }
    return AX_ATTRIBUTE_UNSUPPORTED;
}

}  // namespace

int32_t readAttribute(const ElementImpl& element, std::string_view name,
                      std::optional<AxValue>& value) {
    // A read of an element may fill libatspi's cache through its getters.
    // Two reads come at every tick of a watch and leave the cache alone:
    // the windows, which the application's events keep in the cache, and the
    // accessible id, which is remembered apart from it and whose change is
    // noted as such.
    if (name != "AXWindows" && name != "AXIdentifier") noteActivity();
    int32_t code = readAttributeOnce(element, name, value);
    // What a failed read left out must be read again: the element's stamp
    // moves on, so nothing found in it is kept.
    if (code == AX_FAILURE) noteChanged(element.accessible);
    return code;
}

bool valueIsCachedText(AtspiAccessible* accessible) {
    if (!cached(accessible, ATSPI_CACHE_ROLE) || !cached(accessible, ATSPI_CACHE_INTERFACES))
        return false;
    return valueIsText(accessible, accessible->role);
}

bool readable(const Element& element) {
    if (!element || !backend().reachable || !resolveDeferred(*element)) return false;
    AtspiAccessible* a = element->accessible;
    if (gone(a)) return false;
    if (Memo* memo = existingMemo(a); memo && memo->vanished) return false;
    if (a->states && cached(a, ATSPI_CACHE_STATES) &&
        atspi_state_set_contains(a->states, ATSPI_STATE_DEFUNCT))
        return false;
    return true;
}

}  // namespace atspi
}  // namespace voxtrail
