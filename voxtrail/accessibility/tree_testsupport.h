// Small builders for element trees on the in-memory accessibility platform.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "voxtrail/accessibility/ax.h"

namespace voxtrail::testsupport {

using Attributes = std::map<std::string, AxValue, std::less<>>;

// An element with these attributes and, when there are any, these children.
Element makeElement(Attributes attributes, std::vector<Element> children = {});

// A chain of elements without attributes, each the only child of the one
// before it; the root comes first.
std::vector<Element> makeChain(size_t length);
// Lets go of a chain root first, so that no element's destructor has to
// destroy the rest of the chain below it.
void releaseChain(std::vector<Element>& chain);

}  // namespace voxtrail::testsupport
