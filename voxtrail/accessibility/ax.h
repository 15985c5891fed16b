// The accessibility seam: every operation voxtrail asks of the platform's
// accessibility interface and of its running-application registry. Nothing
// above this header sees a platform type. One backend is linked into each
// binary: ax_macos.mm on Apple, ax_linux.cpp on Linux, ax_fake.cpp in tests.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace voxtrail {

// A reference-counted handle of one user-interface element of another
// process. Each backend defines ElementImpl; copies share the element and the
// last copy releases it.
struct ElementImpl;
using Element = std::shared_ptr<ElementImpl>;

struct AxPoint {
    double x = 0;
    double y = 0;
};
struct AxSize {
    double width = 0;
    double height = 0;
};
struct AxRange {
    int64_t location = 0;
    int64_t length = 0;
};
// The value the batch read puts in the place of an attribute that failed on
// its own.
struct AxErrorValue {
    int32_t code = 0;
};
// A value of a kind none of the callers tells apart (a null object, a date).
struct AxOther {};
// A number in the words of the platform's own number object. The macOS
// backend hands numbers over this way, so that their text is the platform's
// own description rather than a conversion that could differ from it in
// exponent form or beyond 64-bit integers.
struct AxNumberText {
    std::string text;
};

struct AxValue;
using AxList = std::vector<AxValue>;

struct AxValue {
    std::variant<AxOther, std::string, int64_t, double, bool, AxList, Element, AxPoint, AxSize,
                 AxRange, AxErrorValue, AxNumberText>
        data;
};

// Result codes: success is 0, every other code is a failure. Callers tell
// apart only an attribute that the element lacks (unsupported, no value)
// from one that could not be read, and AX_CANNOT_COMPLETE.
inline constexpr int32_t AX_SUCCESS = 0;
inline constexpr int32_t AX_FAILURE = -25200;
inline constexpr int32_t AX_ATTRIBUTE_UNSUPPORTED = -25205;
inline constexpr int32_t AX_NO_VALUE = -25212;
// The element's application has stopped answering: a request to it timed
// out as a whole, so would the next, and nothing of the element is known
// without it.
inline constexpr int32_t AX_CANNOT_COMPLETE = -25204;

// Whether this process holds the accessibility permission.
bool axIsProcessTrusted();
// Why this process lacks the permission, in a few words for a log line; asked
// only after axIsProcessTrusted answered false.
std::string axUntrustedReason();
// Asks the system to prompt the user for the permission when it is missing and
// returns at once the state at the moment of the call.
bool axIsProcessTrustedWithPrompt();
// One running application as the registry names it. `key` tells this running
// instance apart from every other, now and later: the decimal process id on
// macOS, the unique name of the application's connection to the
// accessibility bus on Linux (a sandboxed application reaches the bus
// through a proxy that many applications share, so there its process id
// names no one application). `pid` is the process to name in a log line: on
// Linux the application's own process on the host where it can be found,
// else the process that holds the connection.
struct AppRef {
    std::string key;
    int32_t pid = 0;
};

// The attributes, by the platform's names for them: those the callers read
// (READABLE_ATTRIBUTES), and the one they set. The names are the seam's
// words; each backend answers them in its own way.
inline constexpr std::string_view ROLE_ATTRIBUTE = "AXRole";
inline constexpr std::string_view SUBROLE_ATTRIBUTE = "AXSubrole";
inline constexpr std::string_view TITLE_ATTRIBUTE = "AXTitle";
inline constexpr std::string_view DESCRIPTION_ATTRIBUTE = "AXDescription";
inline constexpr std::string_view VALUE_ATTRIBUTE = "AXValue";
inline constexpr std::string_view HELP_ATTRIBUTE = "AXHelp";
inline constexpr std::string_view ROLE_DESCRIPTION_ATTRIBUTE = "AXRoleDescription";
inline constexpr std::string_view IDENTIFIER_ATTRIBUTE = "AXIdentifier";
inline constexpr std::string_view DOM_IDENTIFIER_ATTRIBUTE = "AXDOMIdentifier";
inline constexpr std::string_view DOM_CLASSES_ATTRIBUTE = "AXDOMClassList";
inline constexpr std::string_view CHILDREN_ATTRIBUTE = "AXChildren";
// Of an application element: its windows.
inline constexpr std::string_view WINDOWS_ATTRIBUTE = "AXWindows";
inline constexpr std::string_view POSITION_ATTRIBUTE = "AXPosition";
inline constexpr std::string_view SIZE_ATTRIBUTE = "AXSize";
inline constexpr std::array<std::string_view, 14> READABLE_ATTRIBUTES = {
    ROLE_ATTRIBUTE,
    SUBROLE_ATTRIBUTE,
    TITLE_ATTRIBUTE,
    DESCRIPTION_ATTRIBUTE,
    VALUE_ATTRIBUTE,
    HELP_ATTRIBUTE,
    ROLE_DESCRIPTION_ATTRIBUTE,
    IDENTIFIER_ATTRIBUTE,
    DOM_IDENTIFIER_ATTRIBUTE,
    DOM_CLASSES_ATTRIBUTE,
    CHILDREN_ATTRIBUTE,
    WINDOWS_ATTRIBUTE,
    POSITION_ATTRIBUTE,
    SIZE_ATTRIBUTE,
};
constexpr bool readableAttribute(std::string_view name) {
    for (std::string_view readable : READABLE_ATTRIBUTES)
        if (readable == name) return true;
    return false;
}
// Set to true on every application element that voxtrail makes.
inline constexpr std::string_view MANUAL_ACCESSIBILITY_ATTRIBUTE = "AXManualAccessibility";

// The application element of a running application, owned by the caller;
// also made for an application that cannot be read.
Element axCreateApplication(const AppRef& app);
int32_t axSetMessagingTimeout(const Element& element, float seconds);
int32_t axSetAttributeValue(const Element& element, std::string_view name, const AxValue& value);
// One attribute; on success `value` holds it (a success without a value
// leaves it empty).
int32_t axCopyAttributeValue(const Element& element, std::string_view name,
                             std::optional<AxValue>& value);
// All attributes in one request. On success `values` holds one entry per
// name in the order asked; an attribute that fails on its own is answered by
// an AxErrorValue in its place (see also AX_CANNOT_COMPLETE).
int32_t axCopyMultipleAttributeValues(const Element& element,
                                      std::span<const std::string_view> names,
                                      std::optional<AxList>& values);
// Prepares the reads of these attributes of these elements that follow, as
// many requests sent at once rather than one after another, so that the
// reads are then answered from what the backend remembers. Nothing is
// reported: an element that could not be prepared is read as usual. With
// `levels` above 0 their descendants down to that many levels below them are
// prepared too, a level at a time, up to `limit` elements in all (the ones
// given included). A backend whose reads are one request per element anyway
// does nothing. Past `deadline` (on monotonicSeconds() of the system seam)
// no more requests are sent; the answers on their way are still taken, and
// the result is false. A later call with the same arguments goes on from
// there, as what was prepared is not asked for again.
inline constexpr double NO_DEADLINE = std::numeric_limits<double>::infinity();
bool axPrefetch(std::span<const Element> elements, std::span<const std::string_view> names,
                int64_t levels, int64_t limit, double deadline = NO_DEADLINE);

// For a caller that keeps what it found below an element from one read to
// the next: `key` names the element for as long as a handle of it is held,
// and `stamp` changes whenever anything read from the element, or from any
// element below it, may have changed since (a change the application
// announced, a list of children read again, a change found by a check, a
// read that failed). Absent when the backend cannot vouch for that: the
// element and everything below it must then be read.
struct AxStamp {
    uintptr_t key = 0;
    uint64_t stamp = 0;
};
std::optional<AxStamp> axSubtreeStamp(const Element& element);

// What names the element itself, the same for every handle of it while one
// is held; absent where the platform cannot tell two handles of one element
// apart without asking. An application can list an element twice, or an
// ancestor among its children, so a walk that must end takes each element
// once by this key.
std::optional<uintptr_t> axElementKey(const Element& element);

// Starts a pass over the application's windows (a watch's poll, a dump):
// what the backend remembers of the application is brought up to date
// first, from what the platform announced since the last pass and from
// checks of the remembered windows against the live ones, so that the reads
// of the pass that follow can be answered from it. Nothing is reported. A
// backend that remembers nothing between reads (macOS) does nothing.
void axRefresh(const Element& app);

// The running-application registry: the first running application with this
// bundle identifier, in the registry's order.
std::optional<AppRef> registryFirst(std::string_view bundleId);
// Whether the last registryFirst that found nothing could not tell: an
// application that may be the target did not say its name in time (it is
// stopped, or its main loop is busy). Such an application is unknown, not
// gone. Always false on macOS, where the registry answers from its own
// record of running applications.
bool registryUnsure();
// Whether `app`, found earlier for the bundle identifier, is still the one
// to watch, asked on every watch tick and so never with a round trip: on
// Linux while its connection stays on the accessibility bus (or when that
// cannot be told). On macOS, where the one to watch is the first running
// instance and only the registry can tell, never: the caller then asks
// registryFirst, so that a tick asks the registry at most once.
bool registryKeeps(std::string_view bundleId, const AppRef& app);

// One running application that the registry can find, with the names it
// answers to (registryFirst finds it by any of them): `bundleId` its bundle
// identifier on macOS, on Linux its Flatpak application id or desktop entry
// id where one is found, the bundleId that earsentry reports for it; on
// Linux also `name`, its name on the accessibility bus, and `executable`,
// its executable's file name (never an interpreter's). `pid` as in AppRef,
// 0 when unknown.
struct AppListing {
    int32_t pid = 0;
    std::optional<std::string> bundleId;
    std::optional<std::string> name;
    std::optional<std::string> executable;
};
// Every running application the registry can find, in its order.
std::vector<AppListing> registryList();

}  // namespace voxtrail
