// The in-memory accessibility platform that the tests and benchmarks link in
// place of a real backend: trees of elements with per-attribute values,
// requests that fail, a scripted registry and a scripted permission.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "voxtrail/accessibility/ax.h"

namespace voxtrail {

struct ElementImpl {
    // Attribute values by name; a missing name is an unsupported attribute.
    std::map<std::string, AxValue, std::less<>> attributes;
    // When set, every request through this element fails, with `failure`
    // (AX_CANNOT_COMPLETE: an application that stopped answering).
    bool vanished = false;
    int32_t failure = AX_FAILURE;
    // The results of the batch requests to the element to come, the next
    // first; one that is a failure answers nothing. Empty: as usual.
    std::vector<int32_t> batchResults;
    // When set, the batch read answers with this list instead of one entry
    // per name asked (to test short and long answers).
    std::optional<AxList> batchAnswer;
    // What the program set on the element.
    std::optional<float> messagingTimeout;
    std::map<std::string, AxValue, std::less<>> written;
    // The application an application element was made for.
    std::string key;
    int32_t pid = 0;
    // What axSubtreeStamp answers for the element: absent unless a test sets
    // it, and bumped by the test whenever it changes the subtree.
    std::optional<uint64_t> stamp;
    // How long each request to the element takes, on the fake clock of the
    // system seam (an application that answers slowly).
    double answerSeconds = 0;
};

namespace fake {

// Counters of the requests made, for tests that check the request pattern.
struct Requests {
    int64_t batch = 0;
    int64_t single = 0;
    int64_t created = 0;
    int64_t registry = 0;
    // The passes started (axRefresh), and the element each began with.
    std::vector<const ElementImpl*> refreshes;
    std::vector<std::string> singleNames;
    // Every batch (true) and single (false) request in the order made, with
    // the element it went to.
    std::vector<std::pair<const ElementImpl*, bool>> order;
    // Every batch request in the order made: the element it went to and the
    // attribute names it asked for.
    struct Batch {
        const ElementImpl* element = nullptr;
        std::vector<std::string> names;
    };
    std::vector<Batch> batches;
    // Each prefetch, in the order asked: the elements it named, how many
    // levels below them it reached and within how many elements.
    struct Prefetch {
        std::vector<const ElementImpl*> elements;
        int64_t levels = 0;
        int64_t limit = 0;
        double deadline = NO_DEADLINE;
    };
    std::vector<Prefetch> prefetched;
};

// Clears every scripted answer and every counter.
void reset();

void setTrusted(bool trusted);
bool promptRequested();
// The registry: applications running under a bundle identifier, in registry
// order. An application found earlier is kept (registryKeeps) while it is
// among them, wherever in the order, as the Linux backend keeps a connection
// while it is on the bus.
void setRunningApps(const std::string& bundleId, std::vector<AppRef> apps);
// What registryList answers.
void setListed(std::vector<AppListing> apps);
// The same for applications named by their process ids alone (each key the
// decimal pid, as on macOS).
void setRunning(const std::string& bundleId, std::vector<int32_t> pids);
// With false, registryKeeps keeps nothing, as on macOS, where only the
// registry can tell whether an application still comes first.
void setRegistryKeeps(bool keeps);
// With true, a lookup that finds nothing says it could not tell
// (registryUnsure), as when an application on the bus did not answer.
void setRegistryUnsure(bool unsure);
// The element tree that the application element of the application with
// this key reads from: its attributes are copied into every application
// element made for it. A pid stands for the key of its decimal digits.
void setApplication(const std::string& key, Element tree);
void setApplication(int32_t pid, Element tree);

Requests& requests();
// How many of the prefetches to come end at their deadline unfinished
// (answering false), as a real one does when its application is slow.
void setUnfinishedPrefetches(int count);

// Builders for trees.
Element element(std::map<std::string, AxValue, std::less<>> attributes = {});
void setChildren(const Element& parent, std::vector<Element> children);
AxValue text(std::string s);
AxValue list(std::vector<Element> elements);

}  // namespace fake
}  // namespace voxtrail
