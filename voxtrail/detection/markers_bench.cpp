// The speaker search asks containsMarker about every text of up to thousands
// of elements per poll; these measure the plain-ASCII and the Unicode way.
#include <benchmark/benchmark.h>

#include <string>

#include "voxtrail/detection/markers.h"

namespace voxtrail {
namespace {

void containsMarkerAscii(benchmark::State& state) {
    const std::string text = "Mute microphone, Alice Smith, Participants (12)";
    for (auto _ : state) benchmark::DoNotOptimize(containsMarker(text));
}
BENCHMARK(containsMarkerAscii);

void containsMarkerUnicode(benchmark::State& state) {
    const std::string text = "Micro coup\u00E9, Z\u00E9lie Fran\u00E7ois, Participants (12)";
    for (auto _ : state) benchmark::DoNotOptimize(containsMarker(text));
}
BENCHMARK(containsMarkerUnicode);

void nameBesideMarkerUnicode(benchmark::State& state) {
    const std::string text = "Z\u00E9lie Fran\u00E7ois is speaking";
    for (auto _ : state) benchmark::DoNotOptimize(nameBesideMarker(text));
}
BENCHMARK(nameBesideMarkerUnicode);

}  // namespace
}  // namespace voxtrail
