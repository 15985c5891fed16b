#include "voxtrail/detection/speakers.h"

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "voxtrail/accessibility/node.h"
#include "voxtrail/detection/markers.h"
#include "voxtrail/detection/text.h"

namespace voxtrail {
namespace {

// One link of an ancestor list: an element's node and the link of its
// parent. All children of one element share the link of that element, so a
// path is never copied.
struct Ancestor {
    Node node;
    std::shared_ptr<Ancestor> parent;
};
using AncestorLink = std::shared_ptr<Ancestor>;

struct Entry {
    Element element;
    AncestorLink ancestors;
};

// Drops a link and every ancestor that only it kept alive, one at a time, so
// that a very deep path is not destroyed by nested destructor calls.
void release(AncestorLink link) {
    while (link && link.use_count() == 1) {
        AncestorLink parent = std::move(link->parent);
        link = std::move(parent);
    }
}

// The element's stable key: its DOM identifier, else its accessibility
// identifier, else the name itself.
std::string speakerId(const Node& node, std::string_view name) {
    if (node.domId) return *node.domId;
    if (node.identifier) return *node.identifier;
    return std::string(name);
}

// The speaker named by an element whose label carries a marker but no name:
// the first name-like text of the nearest ancestor that has one.
std::optional<Speaker> speakerFromAncestors(const Ancestor* ancestor) {
    for (; ancestor; ancestor = ancestor->parent.get()) {
        for (std::string_view text : texts(ancestor->node)) {
            if (nameLike(text)) return Speaker{std::string(text), speakerId(ancestor->node, text)};
        }
    }
    return std::nullopt;
}

std::optional<Speaker> speakerOf(const Node& node, const Ancestor* ancestors) {
    for (std::string_view text : texts(node)) {
        if (!containsMarker(text)) continue;
        // Only the first text with a marker is judged: one element names at
        // most one speaker.
        if (std::optional<std::string> name = nameBesideMarker(text)) {
            std::string id = speakerId(node, *name);
            return Speaker{std::move(*name), std::move(id)};
        }
        return speakerFromAncestors(ancestors);
    }
    return std::nullopt;
}

}  // namespace

bool operator==(const Speaker& a, const Speaker& b) {
    return canonicallyEqual(a.name, b.name) && canonicallyEqual(a.id, b.id);
}

size_t SpeakerHash::operator()(const Speaker& speaker) const {
    // Hashing the normal forms keeps canonically equivalent speakers in one
    // bucket, as equality requires.
    std::hash<std::string> hash;
    size_t seed = hash(nfc(speaker.name));
    return seed ^ (hash(nfc(speaker.id)) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

SpeakerSet findSpeakers(const Element& in, int64_t& budget, ScanStats& stats) {
    SpeakerSet found;
    std::vector<Entry> stack;
    stack.push_back({in, nullptr});
    while (!stack.empty()) {
        if (budget <= 0) break;
        Entry entry = std::move(stack.back());
        stack.pop_back();
        --budget;
        ++stats.nodes;

        Node node = readNode(entry.element);
        if (std::optional<Speaker> speaker = speakerOf(node, entry.ancestors.get())) {
            found.insert(std::move(*speaker));
        }
        if (!node.children.empty()) {
            auto link = std::make_shared<Ancestor>(Ancestor{std::move(node), entry.ancestors});
            const std::vector<Element>& children = link->node.children;
            // Last child first, so that the first child is taken next.
            for (auto child = children.rbegin(); child != children.rend(); ++child) {
                stack.push_back({*child, link});
            }
        }
        release(std::move(entry.ancestors));
    }
    // Entries left when the budget ran out are dropped unread.
    while (!stack.empty()) {
        AncestorLink link = std::move(stack.back().ancestors);
        stack.pop_back();
        release(std::move(link));
    }
    return found;
}

}  // namespace voxtrail
