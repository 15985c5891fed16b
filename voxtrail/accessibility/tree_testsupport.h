// Small builders for element trees on the in-memory accessibility platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "voxtrail/accessibility/ax.h"

namespace voxtrail::testsupport {

using Attributes = std::map<std::string, AxValue, std::less<>>;

// An element with these attributes and, when there are any, these children.
Element makeElement(Attributes attributes, std::vector<Element> children = {});

// The elements read so far, in order: every batch request that asked for an
// element's children, as a read of the whole node or of what the speaker
// search reads does. A batch for an element's keys alone is left out.
std::vector<const ElementImpl*> nodeReads();

// A chain of elements without attributes, each the only child of the one
// before it; the root comes first.
std::vector<Element> makeChain(size_t length);
// How long a chain must be to show that a walk follows any depth without
// recursing. The environment variable VOXTRAIL_TEST_CHAIN_LENGTH may ask for
// another length: the sanitizers make every stack frame larger, so there a
// shorter chain still overflows the stack of a recursive walk, and the test
// takes seconds instead of minutes.
int64_t deepChainLength();
// Lets go of a chain root first, so that no element's destructor has to
// destroy the rest of the chain below it.
void releaseChain(std::vector<Element>& chain);

}  // namespace voxtrail::testsupport
