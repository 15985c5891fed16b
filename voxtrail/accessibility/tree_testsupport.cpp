#include "voxtrail/accessibility/tree_testsupport.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "voxtrail/accessibility/fake/ax_fake.h"

namespace voxtrail::testsupport {

Element makeElement(Attributes attributes, std::vector<Element> children) {
    Element element = fake::element(std::move(attributes));
    if (!children.empty()) fake::setChildren(element, std::move(children));
    return element;
}

std::vector<const ElementImpl*> nodeReads() {
    std::vector<const ElementImpl*> reads;
    for (const fake::Requests::Batch& batch : fake::requests().batches)
        if (std::find(batch.names.begin(), batch.names.end(), CHILDREN_ATTRIBUTE) !=
            batch.names.end())
            reads.push_back(batch.element);
    return reads;
}

std::vector<Element> makeChain(size_t length) {
    std::vector<Element> chain;
    chain.reserve(length);
    for (size_t i = 0; i < length; ++i) chain.push_back(fake::element());
    for (size_t i = 0; i + 1 < length; ++i) fake::setChildren(chain[i], {chain[i + 1]});
    return chain;
}

int64_t deepChainLength() {
    constexpr int64_t DEFAULT_LENGTH = 1'000'000;
    const char* asked = std::getenv("VOXTRAIL_TEST_CHAIN_LENGTH");
    if (asked == nullptr) return DEFAULT_LENGTH;
    const int64_t length = std::strtoll(asked, nullptr, 10);
    return length > 1 ? length : DEFAULT_LENGTH;
}

void releaseChain(std::vector<Element>& chain) {
    // Each element is still held by the list when its parent goes, so every
    // destructor frees one element only.
    for (Element& element : chain) element.reset();
    chain.clear();
}

}  // namespace voxtrail::testsupport
