// Counting what a piece of code holds in memory, for tests that show a bound
// on it. The unit-test binary replaces the global allocation functions with
// ones that count while an action runs and otherwise only pass through.
#pragma once

#include <cstdint>
#include <functional>

namespace voxtrail::testsupport {

// The most bytes that `action` held at once in blocks it allocated itself
// (through operator new), over what was allocated before it began. One
// action at a time, on any number of threads.
int64_t peakAllocatedBytes(const std::function<void()>& action);

}  // namespace voxtrail::testsupport
