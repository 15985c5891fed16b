#include "voxtrail/accessibility/ax_fake.h"

#include <utility>

namespace voxtrail {
namespace {

struct FakeState {
    bool trusted = false;
    bool promptRequested = false;
    std::map<std::string, std::vector<int32_t>, std::less<>> running;
    std::map<int32_t, Element> applications;
    fake::Requests requests;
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

Element axCreateApplication(int32_t pid) {
    ++state().requests.created;
    auto app = std::make_shared<ElementImpl>();
    app->pid = pid;
    if (auto it = state().applications.find(pid); it != state().applications.end()) {
        app->attributes = it->second->attributes;
        app->vanished = it->second->vanished;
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
    if (!element || element->vanished) return AX_FAILURE;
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
    values.reset();
    if (!element || element->vanished) return AX_FAILURE;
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

std::optional<AxStamp> axSubtreeStamp(const Element& element) {
    if (!element || !element->stamp) return std::nullopt;
    return AxStamp{reinterpret_cast<uintptr_t>(element.get()), *element->stamp};
}

std::optional<int32_t> registryFirstPid(std::string_view bundleId) {
    ++state().requests.registry;
    auto it = state().running.find(bundleId);
    if (it == state().running.end() || it->second.empty()) return std::nullopt;
    return it->second.front();
}

namespace fake {

void reset() { state() = FakeState{}; }

void setTrusted(bool trusted) { state().trusted = trusted; }

bool promptRequested() { return state().promptRequested; }

void setRunning(const std::string& bundleId, std::vector<int32_t> pids) {
    state().running[bundleId] = std::move(pids);
}

void setApplication(int32_t pid, Element tree) { state().applications[pid] = std::move(tree); }

Requests& requests() { return state().requests; }

Element element(std::map<std::string, AxValue, std::less<>> attributes) {
    auto e = std::make_shared<ElementImpl>();
    e->attributes = std::move(attributes);
    return e;
}

void setChildren(const Element& parent, std::vector<Element> children) {
    parent->attributes["AXChildren"] = list(std::move(children));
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
