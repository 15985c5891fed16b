#include "voxtrail/accessibility/tree_testsupport.h"

#include <utility>

#include "voxtrail/accessibility/ax_fake.h"

namespace voxtrail::testsupport {

Element makeElement(Attributes attributes, std::vector<Element> children) {
    Element element = fake::element(std::move(attributes));
    if (!children.empty()) fake::setChildren(element, std::move(children));
    return element;
}

std::vector<Element> makeChain(size_t length) {
    std::vector<Element> chain;
    chain.reserve(length);
    for (size_t i = 0; i < length; ++i) chain.push_back(fake::element());
    for (size_t i = 0; i + 1 < length; ++i) fake::setChildren(chain[i], {chain[i + 1]});
    return chain;
}

void releaseChain(std::vector<Element>& chain) {
    // Each element is still held by the list when its parent goes, so every
    // destructor frees one element only.
    for (Element& element : chain) element.reset();
    chain.clear();
}

}  // namespace voxtrail::testsupport
