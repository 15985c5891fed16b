// The dump of a tree of the default node budget's size, as the command
// writes it. The in-memory platform still costs something per request, so the
// same requests are also timed alone: the dump's own work per element is the
// difference.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "voxtrail/accessibility/dump.h"
#include "voxtrail/accessibility/fake/ax_fake.h"
#include "voxtrail/accessibility/node.h"

namespace voxtrail {
namespace {

constexpr int64_t ELEMENTS = 50000;
constexpr int64_t FAN_OUT = 8;

// Every element, the root first, in breadth-first order; the dump visits
// the same elements in another order, which the platform's cost ignores.
std::vector<Element> buildTree() {
    std::vector<Element> elements;
    for (int64_t i = 0; i < ELEMENTS; ++i) {
        std::map<std::string, AxValue, std::less<>> attributes = {
            {"AXRole", fake::text(i % 3 == 0 ? "AXGroup" : "AXStaticText")},
            {"AXRoleDescription", fake::text(i % 3 == 0 ? "group" : "text")},
            {"AXPosition", AxValue{AxPoint{static_cast<double>(i % 1280), 25.5}}},
            {"AXSize", AxValue{AxSize{120, 32}}},
        };
        if (i % 2 == 0) {
            attributes["AXTitle"] = fake::text("Participant " + std::to_string(i));
        } else {
            attributes["AXValue"] = fake::text("Mute, camera, " + std::to_string(i));
        }
        if (i % 5 == 0) attributes["AXDOMIdentifier"] = fake::text("tile-" + std::to_string(i));
        if (i % 3 == 0) attributes["AXDOMClassList"] = AxValue{AxList{fake::text("tile")}};
        elements.push_back(fake::element(std::move(attributes)));
    }
    for (int64_t i = 0; i < ELEMENTS; ++i) {
        std::vector<Element> children;
        for (int64_t c = i * FAN_OUT + 1; c <= i * FAN_OUT + FAN_OUT && c < ELEMENTS; ++c) {
            children.push_back(elements[c]);
        }
        if (!children.empty()) fake::setChildren(elements[i], std::move(children));
    }
    // Prepared batch answers make a batch request one list copy.
    for (const Element& element : elements) {
        std::optional<AxList> answer;
        axCopyMultipleAttributeValues(element, std::span<const std::string_view>(READ_ATTRIBUTES),
                                      answer);
        element->batchAnswer = std::move(answer);
    }
    fake::reset();
    return elements;
}

const std::vector<Element>& tree() {
    static const std::vector<Element> built = buildTree();
    return built;
}

void perElement(benchmark::State& state) {
    state.counters["ns/element"] =
        benchmark::Counter(static_cast<double>(state.iterations() * ELEMENTS),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetItemsProcessed(state.iterations() * ELEMENTS);
}

void clearRequestLog() {
    fake::requests().order.clear();
    fake::requests().batches.clear();
    fake::requests().singleNames.clear();
}

// The command's path: the walk, its text put aside in the temporary file and
// copied to standard output, which goes nowhere here.
void dumpLine(benchmark::State& state) {
    const Element& root = tree().front();
    const Element app = fake::element({{"AXWindows", fake::list({root})}});
    std::fflush(stdout);
    const int kept = dup(STDOUT_FILENO);
    const int nowhere = open("/dev/null", O_WRONLY);
    dup2(nowhere, STDOUT_FILENO);
    close(nowhere);
    for (auto _ : state) {
        emitDump(app, "bench", {DEFAULT_MAX_DEPTH, ELEMENTS});
        clearRequestLog();
    }
    std::fflush(stdout);
    dup2(kept, STDOUT_FILENO);
    close(kept);
    perElement(state);
}
BENCHMARK(dumpLine)->Unit(benchmark::kMillisecond);

// The platform's share: the batch and the two frame requests per element.
void dumpRequestsOnly(benchmark::State& state) {
    const std::vector<Element>& elements = tree();
    for (auto _ : state) {
        for (const Element& element : elements) {
            std::optional<AxList> values;
            axCopyMultipleAttributeValues(
                element, std::span<const std::string_view>(READ_ATTRIBUTES), values);
            std::optional<AxValue> position;
            axCopyAttributeValue(element, POSITION_ATTRIBUTE, position);
            std::optional<AxValue> size;
            axCopyAttributeValue(element, SIZE_ATTRIBUTE, size);
            benchmark::DoNotOptimize(values);
            benchmark::DoNotOptimize(position);
            benchmark::DoNotOptimize(size);
        }
        clearRequestLog();
    }
    perElement(state);
}
BENCHMARK(dumpRequestsOnly)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace voxtrail
