#include "voxtrail/accessibility/fake/ax_fake.h"

#include <algorithm>
#include <utility>

#include "voxtrail/system/system_fake.h"

namespace voxtrail {
namespace {

struct FakeState {
    bool trusted = false;
    bool promptRequested = false;
    bool registryKeeps = true;
    bool registryUnsure = false;
    std::map<std::string, std::vector<AppRef>, std::less<>> running;
    std::map<std::string, Element, std::less<>> applications;
    std::vector<AppListing> listed;
    fake::Requests requests;
    int unfinishedPrefetches = 0;
};

FakeState& state() {
    static FakeState s;
    return s;
}

}  // namespace

bool axIsProcessTrusted() { return state().trusted; }

std::string axUntrustedReason() { return "the permission is withheld"; }

bool axIsProcessTrustedWithPrompt() {
    state().promptRequested = true;
    return state().trusted;
}

Element axCreateApplication(const AppRef& ref) {
    ++state().requests.created;
    auto app = std::make_shared<ElementImpl>();
    app->key = ref.key;
    app->pid = ref.pid;
    if (auto it = state().applications.find(ref.key); it != state().applications.end()) {
        app->attributes = it->second->attributes;
        app->vanished = it->second->vanished;
        app->failure = it->second->failure;
    }
    return app;
}

int32_t axSetMessagingTimeout(const Element& element, float seconds) {
    if (!element) return AX_FAILURE;
    element->messagingTimeout = seconds;
    return AX_SUCCESS;
}

int32_t axSetAttributeValue(const Element& element, std::string_view name, const AxValue& value) {
    if (!element || element->vanished) return AX_FAILURE;
    element->written[std::string(name)] = value;
    return AX_SUCCESS;
}

int32_t axCopyAttributeValue(const Element& element, std::string_view name,
                             std::optional<AxValue>& value) {
    ++state().requests.single;
    state().requests.singleNames.emplace_back(name);
    state().requests.order.emplace_back(element.get(), false);
    value.reset();
    if (element) fake::advanceClock(element->answerSeconds);
    if (!element) return AX_FAILURE;
    if (element->vanished) return element->failure;
    auto it = element->attributes.find(name);
    if (it == element->attributes.end()) return AX_ATTRIBUTE_UNSUPPORTED;
    value = it->second;
    return AX_SUCCESS;
}

int32_t axCopyMultipleAttributeValues(const Element& element,
                                      std::span<const std::string_view> names,
                                      std::optional<AxList>& values) {
    ++state().requests.batch;
    state().requests.order.emplace_back(element.get(), true);
    state().requests.batches.push_back(
        {element.get(), std::vector<std::string>(names.begin(), names.end())});
    values.reset();
    if (element) fake::advanceClock(element->answerSeconds);
    if (!element) return AX_FAILURE;
    if (element->vanished) return element->failure;
    if (!element->batchResults.empty()) {
        int32_t result = element->batchResults.front();
        element->batchResults.erase(element->batchResults.begin());
        if (result != AX_SUCCESS) return result;
    }
    if (element->batchAnswer) {
        values = element->batchAnswer;
        return AX_SUCCESS;
    }
    AxList answer;
    answer.reserve(names.size());
    for (std::string_view name : names) {
        auto it = element->attributes.find(name);
        if (it == element->attributes.end()) {
            answer.push_back(AxValue{AxErrorValue{AX_ATTRIBUTE_UNSUPPORTED}});
        } else {
            answer.push_back(it->second);
        }
    }
    values = std::move(answer);
    return AX_SUCCESS;
}

bool axPrefetch(std::span<const Element> elements, std::span<const std::string_view>,
                int64_t levels, int64_t limit, double deadline) {
    // The fake answers every read from memory, so a prefetch is only noted.
    fake::Requests::Prefetch& noted = state().requests.prefetched.emplace_back();
    for (const Element& e : elements) noted.elements.push_back(e.get());
    noted.levels = levels;
    noted.limit = limit;
    noted.deadline = deadline;
    if (state().unfinishedPrefetches == 0) return true;
    --state().unfinishedPrefetches;
    return false;
}

std::optional<uintptr_t> axElementKey(const Element& element) {
    if (!element) return std::nullopt;
    return reinterpret_cast<uintptr_t>(element.get());
}

std::optional<AxStamp> axSubtreeStamp(const Element& element) {
    if (!element || !element->stamp) return std::nullopt;
    return AxStamp{reinterpret_cast<uintptr_t>(element.get()), *element->stamp};
}

std::optional<AppRef> registryFirst(std::string_view bundleId) {
    ++state().requests.registry;
    auto it = state().running.find(bundleId);
    if (it == state().running.end() || it->second.empty()) return std::nullopt;
    return it->second.front();
}

bool registryUnsure() { return state().registryUnsure; }

void axRefresh(const Element& app) { state().requests.refreshes.push_back(app.get()); }

bool registryKeeps(std::string_view bundleId, const AppRef& app) {
    if (!state().registryKeeps) return false;
    auto it = state().running.find(bundleId);
    if (it == state().running.end()) return false;
    return std::any_of(it->second.begin(), it->second.end(),
                       [&](const AppRef& running) { return running.key == app.key; });
}

std::vector<AppListing> registryList() {
    ++state().requests.registry;
    return state().listed;
}

namespace fake {

void setListed(std::vector<AppListing> apps) { state().listed = std::move(apps); }

void reset() { state() = FakeState{}; }

void setTrusted(bool trusted) { state().trusted = trusted; }

void setRegistryKeeps(bool keeps) { state().registryKeeps = keeps; }

void setRegistryUnsure(bool unsure) { state().registryUnsure = unsure; }

bool promptRequested() { return state().promptRequested; }

void setRunningApps(const std::string& bundleId, std::vector<AppRef> apps) {
    state().running[bundleId] = std::move(apps);
}

void setRunning(const std::string& bundleId, std::vector<int32_t> pids) {
    std::vector<AppRef> apps;
    apps.reserve(pids.size());
    for (int32_t pid : pids) apps.push_back(AppRef{std::to_string(pid), pid});
    setRunningApps(bundleId, std::move(apps));
}

void setApplication(const std::string& key, Element tree) {
    state().applications[key] = std::move(tree);
}

void setApplication(int32_t pid, Element tree) {
    setApplication(std::to_string(pid), std::move(tree));
}

Requests& requests() { return state().requests; }

void setUnfinishedPrefetches(int count) { state().unfinishedPrefetches = count; }

Element element(std::map<std::string, AxValue, std::less<>> attributes) {
    auto e = std::make_shared<ElementImpl>();
    e->attributes = std::move(attributes);
    return e;
}

void setChildren(const Element& parent, std::vector<Element> children) {
    parent->attributes[std::string(CHILDREN_ATTRIBUTE)] = list(std::move(children));
}

AxValue text(std::string s) { return AxValue{std::move(s)}; }

AxValue list(std::vector<Element> elements) {
    AxList l;
    l.reserve(elements.size());
    for (auto& e : elements) l.push_back(AxValue{std::move(e)});
    return AxValue{std::move(l)};
}

}  // namespace fake
}  // namespace voxtrail
