// Reading one element: the macOS attribute names that the callers ask for,
// mapped onto AT-SPI properties and interfaces as docs/linux.md's table
// shows, each by its row of ATTRIBUTE_READERS, which the batches plan their
// requests by too. Name, role, description, states, interfaces and children
// come from the cache; the rest is remembered per element (ReadMemo;
// fresh_linux.cpp says for how long). The count of passes over the windows
// is this file's.
#include "voxtrail/accessibility/atspi/read_linux.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "voxtrail/accessibility/atspi/answers_linux.h"
#include "voxtrail/accessibility/atspi/batch_linux.h"
#include "voxtrail/accessibility/atspi/calls_linux.h"
#include "voxtrail/accessibility/atspi/children_linux.h"
#include "voxtrail/accessibility/atspi/fresh_linux.h"
#include "voxtrail/accessibility/atspi/identifiers_linux.h"
#include "voxtrail/accessibility/atspi/memo_linux.h"
#include "voxtrail/accessibility/atspi/quiet_linux.h"
#include "voxtrail/accessibility/atspi/requests_linux.h"
#include "voxtrail/accessibility/atspi/stamps_linux.h"

namespace voxtrail {
namespace atspi {
namespace {

// Counts the passes over an application's windows.
uint64_t passes = 0;

// When this process first asked each application's windows for their object
// attributes.
std::unordered_map<Application*, gint64>& attributesAsked() {
    static std::unordered_map<Application*, gint64> asked;
    return asked;
}

std::optional<Role> readRole(Accessible* accessible) {
    if (testCache(accessible, CACHE_ROLE)) return accessible->role;
    DBusMessage* reply =
        callElement(accessible, "org.a11y.atspi.Accessible", "GetRole", "u", DBUS_TYPE_INVALID);
    if (!reply) return std::nullopt;
    dbus_uint32_t role = unsignedIn(reply).value_or(ROLE_INVALID);
    dbus_message_unref(reply);
    // Kept in the cache, which follows the role's change events.
    noteActivity();
    accessible->role = Role(role);
    addCache(accessible, CACHE_ROLE);
    return Role(role);
}

// A text that the cache keeps: from the cache, else asked for and cached.
std::optional<std::string> readCachedText(Accessible* accessible, Cache flag,
                                          const char* property) {
    char*& field = flag == CACHE_NAME ? accessible->name : accessible->description;
    if (testCache(accessible, flag)) return std::string(field ? field : "");
    std::optional<std::string> text =
        takeReplyText(elementProperty(accessible, "org.a11y.atspi.Accessible", property, "s"));
    if (!text) return std::nullopt;
    noteActivity();
    setText(field, text->c_str());
    addCache(accessible, flag);
    return text;
}

std::optional<std::string> readDescription(Accessible* accessible) {
    return readCachedText(accessible, CACHE_DESCRIPTION, "Description");
}

bool implements(Accessible* accessible, const char* interfaceName) {
    return mayRead(accessible, CACHE_INTERFACES) && listsInterface(accessible, interfaceName);
}

// The macOS role and the localized role name, remembered per role.
bool readRoleTexts(Accessible* accessible, Role role, ReadMemo& memo) {
    if (memo.roleTextKnown && memo.roleTextFor == role) return true;
    const char* mac = macRole(role);
    std::string name = mac ? mac : "";
    if (name.empty() && role != ROLE_EXTENDED)
        if (const char* known = roleName(role)) name = known;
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
bool valueIsText(Accessible* accessible, Role role) {
    if (implements(accessible, "EditableText")) return true;
    const char* mac = macRole(role);
    std::string_view shown = mac ? mac : "";
    bool showsText = shown == "AXStaticText" || shown == "AXTextField" || shown == "AXTextArea" ||
                     shown == "AXCell";
    return showsText && implements(accessible, "Text");
}

// The value of an element: its text where that is what it shows
// (valueIsText), else the current number of the Value interface. Absent for
// the rest.
int32_t readValue(Accessible* accessible, std::optional<AxValue>& value) {
    ReadMemo& memo = readMemo(accessible);
    if (memo.valueKnown) {
        value = memo.value;
        return value ? AX_SUCCESS : AX_NO_VALUE;
    }
    std::optional<Role> role = readRole(accessible);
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

// A key that could not be read. The search leaves a speaker whose keys
// failed out of its poll, so that its id never flips between its key and its
// name; but a key that the application answers only after the timeout, and
// that is therefore left alone for a while, would leave the speaker out of
// every poll until then. Such a key is not to be had now, as one that the
// element does not have: the speaker is named by its name.
int32_t keyUnanswered(Accessible* accessible, const char* question) {
    return questionQuiet(accessible, question) ? AX_NO_VALUE : AX_FAILURE;
}

int32_t readIdentifier(Accessible* accessible, std::optional<AxValue>& value) {
    // An application without the property has no ids to read.
    if (offersNoIdentifiers(accessible)) return AX_NO_VALUE;
    ReadMemo& memo = readMemo(accessible);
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
    if (!memo.identifierKnown) return keyUnanswered(accessible, "AccessibleId");
    if (!memo.identifier) return AX_NO_VALUE;
    value = AxValue{*memo.identifier};
    return AX_SUCCESS;
}

}  // namespace

bool listsInterface(Accessible* accessible, const char* interfaceName) {
    if (!testCache(accessible, CACHE_INTERFACES)) {
        DBusMessage* reply = callElement(accessible, "org.a11y.atspi.Accessible", "GetInterfaces",
                                         "as", DBUS_TYPE_INVALID);
        if (!reply) return false;
        noteActivity();
        takeInterfaces(accessible, reply);
        dbus_message_unref(reply);
    }
    return interfaceListed(accessible, interfaceName);
}

Rect extentsInReply(DBusMessage* reply) {
    std::array<int32_t, 4> n = extentsIn(reply).value_or(std::array<int32_t, 4>{});
    return Rect{n[0], n[1], n[2], n[3]};
}

void recordAttributes(DBusMessage* reply, ReadMemo& memo) {
    DomAttributes found = domAttributesIn(reply).value_or(DomAttributes{});
    memo.domId = std::move(found.id);
    memo.domClass = std::move(found.classes);
    memo.attributesKnown = true;
}

namespace {

bool readAttributes(Accessible* accessible, ReadMemo& memo) {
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

int32_t readChildren(Accessible* accessible, std::optional<AxValue>& value) {
    if (std::optional<int> count = deferredChildCount(accessible)) {
        // Each child is asked for only when the walk reaches it, so a poll
        // or a dump asks for no more rows than its budget reads.
        AxList list;
        list.reserve(size_t(*count));
        for (int i = 0; i < *count; ++i) list.push_back(AxValue{wrapDeferred(accessible, i)});
        value = AxValue{std::move(list)};
        return AX_SUCCESS;
    }
    std::optional<std::vector<Accessible*>> children = childrenOf(accessible);
    if (!children) return AX_FAILURE;
    AxList list;
    list.reserve(children->size());
    for (Accessible* child : *children) list.push_back(AxValue{wrap(child, false)});
    value = AxValue{std::move(list)};
    return AX_SUCCESS;
}

std::optional<Rect> readExtents(Accessible* accessible) {
    if (!implements(accessible, "Component")) return std::nullopt;
    dbus_uint32_t screen = COORD_TYPE_SCREEN;
    DBusMessage* reply = callElement(accessible, "org.a11y.atspi.Component", "GetExtents", "(iiii)",
                                     DBUS_TYPE_UINT32, &screen, DBUS_TYPE_INVALID);
    if (!reply) return std::nullopt;
    Rect rect = extentsInReply(reply);
    dbus_message_unref(reply);
    return rect;
}

}  // namespace

std::optional<std::string> readName(Accessible* accessible) {
    return readCachedText(accessible, CACHE_NAME, "Name");
}

namespace {

// The application's windows. The first listing waits as long as a lookup
// waits for its name: an application met for the first time is still
// sending its bulk cache, which can be megabytes, and answers nothing else
// until it is through.
int32_t listWindows(Accessible* a, std::optional<AxValue>& value) {
    ReadMemo& memo = readMemo(a);
    int timeoutMs = requestTimeoutMs();
    if (!memo.windowsListed) setRequestTimeoutMs(std::max(timeoutMs, FIRST_ANSWER_TIMEOUT_MS));
    int32_t code = readChildren(a, value);
    setRequestTimeoutMs(timeoutMs);
    if (code == AX_SUCCESS) memo.windowsListed = true;
    return code;
}

// The readers of the attributes, one for each of READABLE_ATTRIBUTES;
// readOf makes one of a read that needs only the element's record.
template <int32_t (*READ)(Accessible*, std::optional<AxValue>&)>
int32_t readOf(const ElementImpl& element, std::optional<AxValue>& value) {
    return READ(element.accessible, value);
}

int32_t readRoleAttribute(const ElementImpl& element, std::optional<AxValue>& value) {
    Accessible* a = element.accessible;
    std::optional<Role> role = readRole(a);
    if (!role || !readRoleTexts(a, *role, readMemo(a))) return AX_FAILURE;
    value = AxValue{readMemo(a).roleName};
    return AX_SUCCESS;
}

int32_t readRoleDescription(const ElementImpl& element, std::optional<AxValue>& value) {
    Accessible* a = element.accessible;
    std::optional<Role> role = readRole(a);
    if (!role || !readRoleTexts(a, *role, readMemo(a))) return AX_FAILURE;
    value = AxValue{readMemo(a).roleDescription};
    return AX_SUCCESS;
}

int32_t textValue(std::optional<std::string> text, std::optional<AxValue>& value) {
    if (!text) return AX_FAILURE;
    value = AxValue{std::move(*text)};
    return AX_SUCCESS;
}

int32_t readTitle(const ElementImpl& element, std::optional<AxValue>& value) {
    return textValue(readName(element.accessible), value);
}

int32_t readDescriptionAttribute(const ElementImpl& element, std::optional<AxValue>& value) {
    return textValue(readDescription(element.accessible), value);
}

// AT-SPI has no subrole and no help text.
int32_t readNothing(const ElementImpl&, std::optional<AxValue>&) { return AX_NO_VALUE; }

int32_t readDomIdentifier(const ElementImpl& element, std::optional<AxValue>& value) {
    Accessible* a = element.accessible;
    ReadMemo& memo = readMemo(a);
    if (!readAttributes(a, memo)) return keyUnanswered(a, "GetAttributes");
    if (!memo.domId) return AX_NO_VALUE;
    value = AxValue{*memo.domId};
    return AX_SUCCESS;
}

int32_t readDomClasses(const ElementImpl& element, std::optional<AxValue>& value) {
    Accessible* a = element.accessible;
    ReadMemo& memo = readMemo(a);
    if (!readAttributes(a, memo)) return keyUnanswered(a, "GetAttributes");
    if (!memo.domClass) return AX_NO_VALUE;
    value = AxValue{splitClasses(*memo.domClass)};
    return AX_SUCCESS;
}

int32_t readWindows(const ElementImpl& element, std::optional<AxValue>& value) {
    if (!element.application) return AX_ATTRIBUTE_UNSUPPORTED;
    return listWindows(element.accessible, value);
}

// One request serves both halves of a frame, and an element that the walk
// meets again in the same pass (an application can list it twice, or list
// an ancestor among its children): the extents read in this pass are taken
// again.
int32_t readFrameHalf(const ElementImpl& element, bool position, std::optional<AxValue>& value) {
    Accessible* a = element.accessible;
    ReadMemo& memo = readMemo(a);
    std::optional<Rect> rect;
    if (memo.extentsPass == passes && memo.passExtents) {
        rect = memo.passExtents;
    } else {
        if (position) rect = takePrefetchedExtents(memo);
        if (!rect) {
            if (!implements(a, "Component")) return AX_ATTRIBUTE_UNSUPPORTED;
            rect = readExtents(a);
        }
        if (!rect) return AX_FAILURE;
        memo.passExtents = rect;
        memo.extentsPass = passes;
    }
    if (position)
        value = AxValue{AxPoint{double(rect->x), double(rect->y)}};
    else
        value = AxValue{AxSize{double(rect->width), double(rect->height)}};
    return AX_SUCCESS;
}

int32_t readPosition(const ElementImpl& element, std::optional<AxValue>& value) {
    return readFrameHalf(element, true, value);
}

int32_t readSize(const ElementImpl& element, std::optional<AxValue>& value) {
    return readFrameHalf(element, false, value);
}

// How each attribute is read.
struct AttributeReader {
    std::string_view name;
    int32_t (*read)(const ElementImpl& element, std::optional<AxValue>& value);
    // Whether the read leaves the cache alone; any other read of an element
    // may fill it through its getters (noteActivity). Two reads come at every
    // tick of a watch and leave it alone: the windows, which the
    // application's events keep in the cache, and the accessible id, which is
    // remembered apart from it and whose change is noted as such.
    bool leavesCache;
    // The requests that the read would make, which a batch asks for ahead of
    // it where neither the cache nor the element's memo holds their answer
    // (plan() judges that). A frame is read position first, and the size
    // takes the same extents.
    Kinds ahead;
};

constexpr AttributeReader ATTRIBUTE_READERS[] = {
    {ROLE_ATTRIBUTE, readRoleAttribute, false, kindBit(Kind::ROLE_DESCRIPTION)},
    {SUBROLE_ATTRIBUTE, readNothing, false, 0},
    {TITLE_ATTRIBUTE, readTitle, false, 0},
    {DESCRIPTION_ATTRIBUTE, readDescriptionAttribute, false, 0},
    {VALUE_ATTRIBUTE, readOf<readValue>, false, kindBit(Kind::TEXT)},
    {HELP_ATTRIBUTE, readNothing, false, 0},
    {ROLE_DESCRIPTION_ATTRIBUTE, readRoleDescription, false, kindBit(Kind::ROLE_DESCRIPTION)},
    {IDENTIFIER_ATTRIBUTE, readOf<readIdentifier>, true, kindBit(Kind::IDENTIFIER)},
    {DOM_IDENTIFIER_ATTRIBUTE, readDomIdentifier, false, kindBit(Kind::ATTRIBUTES)},
    {DOM_CLASSES_ATTRIBUTE, readDomClasses, false, kindBit(Kind::ATTRIBUTES)},
    {CHILDREN_ATTRIBUTE, readOf<readChildren>, false,
     kindBit(Kind::CHILDREN) | kindBit(Kind::CHILD_COUNT) | kindBit(Kind::CHILD_LIST)},
    {WINDOWS_ATTRIBUTE, readWindows, true, 0},
    {POSITION_ATTRIBUTE, readPosition, false, kindBit(Kind::EXTENTS)},
    {SIZE_ATTRIBUTE, readSize, false, 0},
};

// Every attribute that the callers read has one reader, and there is none
// for anything else.
constexpr bool oneReaderEach() {
    for (std::string_view name : READABLE_ATTRIBUTES) {
        int readers = 0;
        for (const AttributeReader& reader : ATTRIBUTE_READERS) readers += reader.name == name;
        if (readers != 1) return false;
    }
    for (const AttributeReader& reader : ATTRIBUTE_READERS)
        if (!readableAttribute(reader.name)) return false;
    return true;
}
static_assert(oneReaderEach());

const AttributeReader* readerOf(std::string_view name) {
    for (const AttributeReader& reader : ATTRIBUTE_READERS)
        if (reader.name == name) return &reader;
    return nullptr;
}

}  // namespace

void refreshApplication(Accessible* a) {
    // What the bus brought since the last pass is taken first.
    pump();
    std::optional<AxValue> value;
    int32_t code = listWindows(a, value);
    // The start of a pass is the moment to check that the windows' cached
    // trees still match the live ones.
    ++passes;
    if (code != AX_SUCCESS || !value) return;
    startStamps();
    std::vector<Accessible*> unasked;
    for (const AxValue& window : std::get<AxList>(value->data)) {
        Accessible* w = std::get<Element>(window.data)->accessible;
        if (!w) continue;
        // Chromium started without its accessibility flag builds the tree
        // of its pages only once a client asks one of its elements for its
        // object attributes: no other request of a poll turns it on (tried
        // one by one: name, description, child count, locale, accessible
        // id, role, role name, states), and the speaker search asks for the
        // attributes of an element only once it names a speaker. So each
        // window is asked for them once, all windows together, so that
        // windows that do not answer cost one wait.
        if (!readMemo(w).attributesKnown && mayCall(w)) unasked.push_back(w);
    }
    requestAttributes(unasked);
    for (Accessible* w : unasked)
        if (w->app) attributesAsked().try_emplace(w->app, g_get_monotonic_time());
    for (const AxValue& window : std::get<AxList>(value->data))
        if (Accessible* w = std::get<Element>(window.data)->accessible) refreshWindow(w);
}

int32_t readAttribute(const ElementImpl& element, std::string_view name,
                      std::optional<AxValue>& value) {
    const AttributeReader* reader = readerOf(name);
    if (!reader) return AX_ATTRIBUTE_UNSUPPORTED;
    if (!reader->leavesCache) noteActivity();
    int32_t code = reader->read(element, value);
    // What a failed read left out must be read again: the element's stamp
    // moves on, so nothing found in it is kept.
    if (code == AX_FAILURE) noteChanged(element.accessible);
    return code;
}

Kinds aheadOf(std::span<const std::string_view> names) {
    Kinds kinds = 0;
    for (std::string_view name : names)
        if (const AttributeReader* reader = readerOf(name)) kinds |= reader->ahead;
    return kinds;
}

uint64_t readPass() { return passes; }

gint64 attributesFirstAskedAt(Application* app) {
    auto it = attributesAsked().find(app);
    return it == attributesAsked().end() ? 0 : it->second;
}

bool valueIsCachedText(Accessible* accessible) {
    if (!testCache(accessible, CACHE_ROLE) || !testCache(accessible, CACHE_INTERFACES))
        return false;
    return valueIsText(accessible, accessible->role);
}

bool readable(const Element& element) {
    if (!element || !busReachable() || !resolveDeferred(*element)) return false;
    Accessible* a = element->accessible;
    if (gone(a)) return false;
    if (vanished(a)) return false;
    if (a->states && testCache(a, CACHE_STATES) && stateSetContains(a->states, STATE_DEFUNCT))
        return false;
    return true;
}

}  // namespace atspi
}  // namespace voxtrail
