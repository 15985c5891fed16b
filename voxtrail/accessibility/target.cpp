#include "voxtrail/accessibility/target.h"

#include <cstdlib>
#include <utility>
#include <variant>

#include "voxtrail/system/output.h"

namespace voxtrail {

void logUntrusted() { log("not trusted: " + axUntrustedReason()); }

void requireTrust() {
    if (axIsProcessTrusted()) return;
    logUntrusted();
    fail(NOT_TRUSTED, NOT_TRUSTED_STATUS);
}

std::optional<AppRef> runningApp(std::string_view bundleId, const std::optional<AppRef>& kept) {
    if (kept && registryKeeps(bundleId, *kept)) return kept;
    return registryFirst(bundleId);
}

Element appElement(const AppRef& app) {
    Element element = axCreateApplication(app);
    // An application that refuses either setting is still read; its requests
    // then simply succeed or fail on their own.
    axSetMessagingTimeout(element, MESSAGING_TIMEOUT_SECONDS);
    axSetAttributeValue(element, MANUAL_ACCESSIBILITY_ATTRIBUTE, AxValue{true});
    return element;
}

std::optional<AppRef> resolveTarget(std::string_view bundleId) {
    std::optional<AppRef> app = runningApp(bundleId);
    if (app) return app;
    if (!registryUnsure()) fail(APP_NOT_RUNNING, APP_NOT_RUNNING_STATUS);
    log(std::string(bundleId) +
        " not found, but an application on the bus did not say its name in time");
    return std::nullopt;
}

Element resolveApp(std::string_view bundleId) {
    std::optional<AppRef> app = resolveTarget(bundleId);
    return app ? appElement(*app) : Element{};
}

JsonValue listingLine(const AppListing& app) {
    JsonValue line = JsonValue::object();
    if (app.pid > 0) line["pid"] = app.pid;
    // An empty text names nothing that a watch could take.
    if (app.bundleId && !app.bundleId->empty()) line["bundleId"] = *app.bundleId;
    if (app.name && !app.name->empty()) line["name"] = *app.name;
    if (app.executable && !app.executable->empty()) line["executable"] = *app.executable;
    return line;
}

void listCommand() {
    for (const AppListing& app : registryList()) {
        JsonValue line = listingLine(app);
        // A line without a name to watch it by would be no use to a host.
        if (line.contains("bundleId") || line.contains("name") || line.contains("executable"))
            emit(line);
    }
    std::exit(0);
}

std::vector<Element> windows(const Element& element) {
    if (!element) return {};
    std::optional<AxValue> value;
    if (axCopyAttributeValue(element, WINDOWS_ATTRIBUTE, value) != AX_SUCCESS || !value) return {};
    auto* list = std::get_if<AxList>(&value->data);
    if (!list) return {};
    std::vector<Element> result;
    result.reserve(list->size());
    // An entry that is not an element cannot be read as a window, so it is
    // left out rather than handed on as an empty handle.
    for (AxValue& entry : *list) {
        if (auto* window = std::get_if<Element>(&entry.data)) result.push_back(std::move(*window));
    }
    return result;
}

}  // namespace voxtrail
