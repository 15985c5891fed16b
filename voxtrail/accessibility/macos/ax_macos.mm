// The accessibility seam over the macOS Accessibility interface
// (ApplicationServices) and AppKit's running-application registry. Core
// Foundation objects follow their create and copy rules: whatever a call here
// creates or copies is released here, once; values handed upwards are
// converted first (cfvalue_macos.h), and element handles keep their own
// retain of the AXUIElementRef.
#import <AppKit/AppKit.h>
#include <ApplicationServices/ApplicationServices.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "voxtrail/accessibility/ax.h"
#include "voxtrail/accessibility/macos/cfvalue_macos.h"

static_assert(voxtrail::AX_SUCCESS == kAXErrorSuccess);
static_assert(voxtrail::AX_FAILURE == kAXErrorFailure);
static_assert(voxtrail::AX_ATTRIBUTE_UNSUPPORTED == kAXErrorAttributeUnsupported);
static_assert(voxtrail::AX_NO_VALUE == kAXErrorNoValue);
static_assert(voxtrail::AX_CANNOT_COMPLETE == kAXErrorCannotComplete);
static_assert(voxtrail::cf::AX_VALUE_POINT == kAXValueTypeCGPoint);
static_assert(voxtrail::cf::AX_VALUE_SIZE == kAXValueTypeCGSize);
static_assert(voxtrail::cf::AX_VALUE_RANGE == kAXValueTypeCFRange);
static_assert(voxtrail::cf::AX_VALUE_ERROR == kAXValueTypeAXError);

namespace voxtrail {

// Holds one retain of its element and gives it back when the handle's last
// copy goes. Made with its handle's count in one allocation (make_shared):
// a search makes one handle for each child it is handed.
struct ElementImpl {
    AXUIElementRef ref = nullptr;
    explicit ElementImpl(AXUIElementRef adopted) : ref(adopted) {}
    ElementImpl(const ElementImpl&) = delete;
    ElementImpl& operator=(const ElementImpl&) = delete;
    ~ElementImpl() {
        if (ref != nullptr) CFRelease(ref);
    }
};

namespace {

// A handle that takes over one retain the caller holds and gives it back
// when its last copy goes.
Element adoptElement(AXUIElementRef ref) { return std::make_shared<ElementImpl>(ref); }

// Owned by the caller; null when the bytes are not UTF-8.
CFStringRef createString(std::string_view text) {
    return CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
                                   static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false);
}

// The Core Foundation form of a value the program writes, owned by the caller;
// null for the kinds it never writes.
CFTypeRef createValue(const AxValue& value) {
    if (const bool* b = std::get_if<bool>(&value.data)) {
        return CFRetain(*b ? kCFBooleanTrue : kCFBooleanFalse);
    }
    if (const auto* s = std::get_if<std::string>(&value.data)) return createString(*s);
    if (const auto* i = std::get_if<int64_t>(&value.data)) {
        return CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, i);
    }
    if (const auto* d = std::get_if<double>(&value.data)) {
        return CFNumberCreate(kCFAllocatorDefault, kCFNumberFloat64Type, d);
    }
    return nullptr;
}

AXUIElementRef refOf(const Element& element) { return element ? element->ref : nullptr; }

// Attribute names, and the lists of them that batch reads ask for, are made
// once and kept for the life of the process. They come from the program's
// own constants, a dozen names and three lists, while a watch asks for the
// same five names of up to 8000 elements a tick: made anew each time they
// cost six allocations and releases per element.
struct KeptNames {
    std::mutex lock;
    std::vector<std::pair<std::string, CFStringRef>> names;
    std::vector<std::pair<std::vector<std::string>, CFArrayRef>> lists;
};

KeptNames& keptNames() {
    static KeptNames kept;
    return kept;
}

// Kept, not owned by the caller; null when the bytes are not UTF-8.
CFStringRef keptName(KeptNames& kept, std::string_view name) {
    for (const auto& [text, string] : kept.names)
        if (text == name) return string;
    CFStringRef string = createString(name);
    if (string != nullptr) kept.names.emplace_back(std::string(name), string);
    return string;
}

CFStringRef attributeName(std::string_view name) {
    KeptNames& kept = keptNames();
    std::lock_guard<std::mutex> locked(kept.lock);
    return keptName(kept, name);
}

// Kept, not owned by the caller; null when a name is not UTF-8.
CFArrayRef attributeList(std::span<const std::string_view> names) {
    KeptNames& kept = keptNames();
    std::lock_guard<std::mutex> locked(kept.lock);
    for (const auto& [texts, list] : kept.lists)
        if (std::equal(texts.begin(), texts.end(), names.begin(), names.end())) return list;
    std::vector<const void*> strings;
    strings.reserve(names.size());
    for (std::string_view name : names) {
        CFStringRef string = keptName(kept, name);
        if (string == nullptr) return nullptr;
        strings.push_back(string);
    }
    CFArrayRef list = CFArrayCreate(kCFAllocatorDefault, strings.data(),
                                    static_cast<CFIndex>(strings.size()), &kCFTypeArrayCallBacks);
    if (list != nullptr)
        kept.lists.emplace_back(std::vector<std::string>(names.begin(), names.end()), list);
    return list;
}

}  // namespace

namespace cf {

Kind kind(Ref object) {
    CFTypeID type = CFGetTypeID(object);
    if (type == CFStringGetTypeID()) return Kind::string;
    if (type == CFNumberGetTypeID()) return Kind::number;
    if (type == CFBooleanGetTypeID()) return Kind::boolean;
    if (type == CFArrayGetTypeID()) return Kind::array;
    if (type == AXUIElementGetTypeID()) return Kind::element;
    if (type == AXValueGetTypeID()) return Kind::axValue;
    return Kind::other;
}

std::u16string stringUtf16(Ref string) {
    auto s = static_cast<CFStringRef>(string);
    CFIndex length = CFStringGetLength(s);
    // Read straight into the text: UniChar and char16_t are both 16-bit code
    // units, and a short text needs no allocation at all.
    static_assert(sizeof(UniChar) == sizeof(char16_t));
    std::u16string units(static_cast<size_t>(length), u'\0');
    CFStringGetCharacters(s, CFRangeMake(0, length), reinterpret_cast<UniChar*>(units.data()));
    return units;
}

std::string numberDescription(Ref number) {
    // CFNumber and NSNumber are one type; its description is the text the
    // program reports for a number.
    @autoreleasepool {
        NSString* text = [(__bridge NSNumber*)const_cast<void*>(number) description];
        const char* utf8 = text.UTF8String;
        return utf8 != nullptr ? std::string(utf8) : std::string();
    }
}

bool booleanValue(Ref boolean) { return CFBooleanGetValue(static_cast<CFBooleanRef>(boolean)); }

int64_t arrayCount(Ref array) { return CFArrayGetCount(static_cast<CFArrayRef>(array)); }

Ref arrayAt(Ref array, int64_t index) {
    return CFArrayGetValueAtIndex(static_cast<CFArrayRef>(array), static_cast<CFIndex>(index));
}

Element retainElement(Ref element) {
    return adoptElement(static_cast<AXUIElementRef>(CFRetain(element)));
}

uint32_t axValueType(Ref value) { return AXValueGetType(static_cast<AXValueRef>(value)); }

AxPoint axValuePoint(Ref value) {
    CGPoint point = CGPointZero;
    AXValueGetValue(static_cast<AXValueRef>(value), kAXValueTypeCGPoint, &point);
    return AxPoint{point.x, point.y};
}

AxSize axValueSize(Ref value) {
    CGSize size = CGSizeZero;
    AXValueGetValue(static_cast<AXValueRef>(value), kAXValueTypeCGSize, &size);
    return AxSize{size.width, size.height};
}

AxRange axValueRange(Ref value) {
    CFRange range = CFRangeMake(0, 0);
    AXValueGetValue(static_cast<AXValueRef>(value), kAXValueTypeCFRange, &range);
    return AxRange{range.location, range.length};
}

int32_t axValueError(Ref value) {
    AXError error = kAXErrorSuccess;
    AXValueGetValue(static_cast<AXValueRef>(value), kAXValueTypeAXError, &error);
    return error;
}

}  // namespace cf

bool axIsProcessTrusted() { return AXIsProcessTrusted(); }

std::string axUntrustedReason() {
    // macOS 13 renamed the settings application and its pane; the path given
    // is the one the user finds on the running system.
    bool settings = false;
    @autoreleasepool {
        settings = [[NSProcessInfo processInfo]
            isOperatingSystemAtLeastVersion:NSOperatingSystemVersion{13, 0, 0}];
    }
    return std::string("the Accessibility permission is not granted to the application that "
                       "started voxtrail (") +
           (settings ? "System Settings > Privacy & Security > Accessibility"
                     : "System Preferences > Security & Privacy > Privacy > Accessibility") +
           ")";
}

bool axIsProcessTrustedWithPrompt() {
    const void* keys[] = {kAXTrustedCheckOptionPrompt};
    const void* values[] = {kCFBooleanTrue};
    CFDictionaryRef options =
        CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                           &kCFTypeDictionaryValueCallBacks);
    bool trusted = AXIsProcessTrustedWithOptions(options);
    if (options != nullptr) CFRelease(options);
    return trusted;
}

Element axCreateApplication(const AppRef& app) {
    return adoptElement(AXUIElementCreateApplication(app.pid));
}

int32_t axSetMessagingTimeout(const Element& element, float seconds) {
    if (refOf(element) == nullptr) return kAXErrorIllegalArgument;
    // A timeout set on an element holds for that object alone: the windows
    // and descendants read from it would wait the system's default (about
    // 6 s) on an application that does not answer. AXUIElement.h: "Pass the
    // system-wide accessibility object (see AXUIElementCreateSystemWide) if
    // you want to set the timeout globally for this process." So it is set
    // there too, and holds for every element this process reads.
    static AXUIElementRef systemWide = AXUIElementCreateSystemWide();
    if (systemWide != nullptr) AXUIElementSetMessagingTimeout(systemWide, seconds);
    return AXUIElementSetMessagingTimeout(refOf(element), seconds);
}

int32_t axSetAttributeValue(const Element& element, std::string_view name, const AxValue& value) {
    CFStringRef attribute = attributeName(name);
    CFTypeRef written = createValue(value);
    AXError result = kAXErrorIllegalArgument;
    if (refOf(element) != nullptr && attribute != nullptr && written != nullptr) {
        result = AXUIElementSetAttributeValue(refOf(element), attribute, written);
    }
    if (written != nullptr) CFRelease(written);
    return result;
}

int32_t axCopyAttributeValue(const Element& element, std::string_view name,
                             std::optional<AxValue>& value) {
    value.reset();
    CFStringRef attribute = attributeName(name);
    if (refOf(element) == nullptr || attribute == nullptr) return kAXErrorIllegalArgument;
    CFTypeRef copied = nullptr;
    AXError result = AXUIElementCopyAttributeValue(refOf(element), attribute, &copied);
    if (result == kAXErrorSuccess && copied != nullptr) value = cf::axValueFromCf(copied);
    if (copied != nullptr) CFRelease(copied);
    return result;
}

int32_t axCopyMultipleAttributeValues(const Element& element,
                                      std::span<const std::string_view> names,
                                      std::optional<AxList>& values) {
    values.reset();
    if (refOf(element) == nullptr) return kAXErrorIllegalArgument;
    CFArrayRef attributes = attributeList(names);
    if (attributes == nullptr) return kAXErrorIllegalArgument;

    CFArrayRef copied = nullptr;
    AXError result = AXUIElementCopyMultipleAttributeValues(
        refOf(element), attributes, static_cast<AXCopyMultipleAttributeOptions>(0), &copied);
    if (result == kAXErrorSuccess && copied != nullptr) {
        AxValue list = cf::axValueFromCf(copied);
        if (auto* entries = std::get_if<AxList>(&list.data)) values = std::move(*entries);
    }
    if (copied != nullptr) CFRelease(copied);
    return result;
}

// AXUIElementCopyMultipleAttributeValues already reads an element in one
// request, so there is nothing to prepare.
bool axPrefetch(std::span<const Element>, std::span<const std::string_view>, int64_t, int64_t,
                double) {
    return true;
}

// The Accessibility interface does not say when an element changes without
// being asked, so every poll reads what it searches.
std::optional<AxStamp> axSubtreeStamp(const Element&) { return std::nullopt; }

// Two AXUIElementRefs of one element are different objects that only
// CFEqual tells apart from others, and CFHash may collide, so no key.
std::optional<uintptr_t> axElementKey(const Element&) { return std::nullopt; }

std::optional<AppRef> registryFirst(std::string_view bundleId) {
    // The watch asks on every tick from a dispatch queue, so the autoreleased
    // registry answers are drained here rather than left to pile up.
    @autoreleasepool {
        NSString* identifier =
            [[NSString alloc] initWithBytes:bundleId.empty() ? "" : bundleId.data()
                                     length:bundleId.size()
                                   encoding:NSUTF8StringEncoding];
        if (identifier == nil) return std::nullopt;
        NSArray<NSRunningApplication*>* apps =
            [NSRunningApplication runningApplicationsWithBundleIdentifier:identifier];
        if (apps.count == 0) return std::nullopt;
        pid_t pid = apps.firstObject.processIdentifier;
        return AppRef{std::to_string(pid), pid};
    }
}

bool registryUnsure() { return false; }

// Every read asks the application anew: there is nothing to bring up to date.
void axRefresh(const Element&) {}

// The watch follows the first running instance, whichever that is at each
// tick, and whether the one found earlier still comes first is itself the
// registry's question, the one registryFirst asks. So nothing is kept without
// asking: the caller then asks registryFirst, once, and the instance found
// earlier comes back under the same key (its process id) for as long as it
// stays first.
bool registryKeeps(std::string_view, const AppRef&) { return false; }

// Every running application that has a bundle identifier, the one name
// registryFirst finds an application by here.
std::vector<AppListing> registryList() {
    std::vector<AppListing> found;
    @autoreleasepool {
        for (NSRunningApplication* app in [NSWorkspace sharedWorkspace].runningApplications) {
            const char* identifier = app.bundleIdentifier.UTF8String;
            if (identifier == nullptr || *identifier == '\0') continue;
            AppListing listing;
            listing.pid = app.processIdentifier;
            listing.bundleId = std::string(identifier);
            found.push_back(std::move(listing));
        }
    }
    return found;
}

}  // namespace voxtrail
