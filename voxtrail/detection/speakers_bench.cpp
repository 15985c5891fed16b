// The speaker search over a window of the watch budget's size. The in-memory
// platform still costs something per request, so the same batch reads are
// also timed alone: the search's own work per element is the difference.

#include <benchmark/benchmark.h>

#include <span>
#include <string>
#include <vector>

#include "voxtrail/accessibility/fake/ax_fake.h"
#include "voxtrail/accessibility/node.h"
#include "voxtrail/detection/speakers.h"

namespace voxtrail {
namespace {

constexpr int64_t ELEMENTS = 8000;
constexpr int64_t FAN_OUT = 6;

struct Tree {
    // Every element, the root first, in breadth-first order.
    std::vector<Element> elements;
};

// A call window's worth of groups and labels: most elements carry a role
// and one short text, some carry identifiers, a few speaking labels and bare
// markers below named tiles.
Tree buildTree() {
    Tree tree;
    for (int64_t i = 0; i < ELEMENTS; ++i) {
        std::map<std::string, AxValue, std::less<>> attributes = {
            {"AXRole", fake::text(i % 3 == 0 ? "AXGroup" : "AXStaticText")},
            {"AXRoleDescription", fake::text(i % 3 == 0 ? "group" : "text")},
            {"AXSubrole", AxValue{AxErrorValue{AX_NO_VALUE}}},
        };
        if (i % 250 == 7) {
            attributes["AXDescription"] = fake::text("Speaking");
        } else if (i % 250 == 11) {
            attributes["AXDescription"] =
                fake::text("Participant " + std::to_string(i) + " is speaking");
        } else if (i % 2 == 0) {
            attributes["AXTitle"] = fake::text("Participant " + std::to_string(i));
        } else {
            attributes["AXValue"] = fake::text("Mute, camera, " + std::to_string(i));
        }
        if (i % 5 == 0) attributes["AXDOMIdentifier"] = fake::text("tile-" + std::to_string(i));
        if (i % 3 == 0) attributes["AXDOMClassList"] = AxValue{AxList{fake::text("tile")}};
        tree.elements.push_back(fake::element(std::move(attributes)));
    }
    for (int64_t i = 0; i < ELEMENTS; ++i) {
        std::vector<Element> children;
        for (int64_t c = i * FAN_OUT + 1; c <= i * FAN_OUT + FAN_OUT && c < ELEMENTS; ++c) {
            children.push_back(tree.elements[c]);
        }
        if (!children.empty()) fake::setChildren(tree.elements[i], std::move(children));
    }
    // Each element answers with a prepared list, so that a batch request of
    // the in-memory platform is one list copy.
    for (const Element& element : tree.elements) {
        std::optional<AxList> answer;
        axCopyMultipleAttributeValues(element, std::span<const std::string_view>(READ_ATTRIBUTES),
                                      answer);
        element->batchAnswer = std::move(answer);
    }
    fake::reset();
    return tree;
}

const Tree& tree() {
    static const Tree built = buildTree();
    return built;
}

void findSpeakersInWindow(benchmark::State& state) {
    const Element& root = tree().elements.front();
    size_t speakers = 0;
    for (auto _ : state) {
        int64_t budget = ELEMENTS;
        ScanStats stats;
        SpeakerSet found = findSpeakers(root, budget, stats);
        speakers = found.size();
        benchmark::DoNotOptimize(found);
        fake::requests().order.clear();
        fake::requests().batches.clear();
    }
    state.counters["speakers"] = static_cast<double>(speakers);
    state.counters["ns/element"] =
        benchmark::Counter(static_cast<double>(state.iterations() * ELEMENTS),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetItemsProcessed(state.iterations() * ELEMENTS);
}
BENCHMARK(findSpeakersInWindow)->Unit(benchmark::kMicrosecond);

// A group that lists far more children than a poll can read (a chat of
// 50,000 messages): the search holds no more of them than its budget
// reaches. The list itself still comes whole with the group's batch read.
constexpr int64_t WIDE_CHILDREN = 50000;

void findSpeakersInAWideGroup(benchmark::State& state) {
    static const Element group = [] {
        std::vector<Element> messages;
        for (int64_t i = 0; i < WIDE_CHILDREN; ++i)
            messages.push_back(fake::element({{"AXValue", fake::text("message")}}));
        Element g = fake::element({});
        fake::setChildren(g, std::move(messages));
        return g;
    }();
    for (auto _ : state) {
        int64_t budget = ELEMENTS;
        ScanStats stats;
        SpeakerSet found = findSpeakers(group, budget, stats);
        benchmark::DoNotOptimize(found);
        fake::requests().order.clear();
        fake::requests().batches.clear();
    }
}
BENCHMARK(findSpeakersInAWideGroup)->Unit(benchmark::kMicrosecond);

// The platform's share: the same batch requests and nothing else.
void batchReadsOnly(benchmark::State& state) {
    const std::vector<Element>& elements = tree().elements;
    for (auto _ : state) {
        for (const Element& element : elements) {
            std::optional<AxList> values;
            axCopyMultipleAttributeValues(
                element, std::span<const std::string_view>(READ_ATTRIBUTES), values);
            benchmark::DoNotOptimize(values);
        }
        fake::requests().order.clear();
        fake::requests().batches.clear();
    }
    state.counters["ns/element"] =
        benchmark::Counter(static_cast<double>(state.iterations() * ELEMENTS),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetItemsProcessed(state.iterations() * ELEMENTS);
}
BENCHMARK(batchReadsOnly)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace voxtrail
