#include "voxtrail/accessibility/node.h"

#include <algorithm>
#include <span>
#include <utility>
#include <variant>

#include "voxtrail/system/decimal.h"

namespace voxtrail {
namespace {

// The text of a slot, taking the value's own text when it is one so that the
// batch answer is not copied again.
std::optional<std::string> takeString(AxValue* slot) {
    if (!slot) return std::nullopt;
    if (auto* s = std::get_if<std::string>(&slot->data)) return std::move(*s);
    if (auto* i = std::get_if<int64_t>(&slot->data)) return std::to_string(*i);
    if (auto* d = std::get_if<double>(&slot->data)) return shortestDecimal(*d);
    if (auto* n = std::get_if<AxNumberText>(&slot->data)) return std::move(n->text);
    if (auto* b = std::get_if<bool>(&slot->data)) return std::string(*b ? "true" : "false");
    return std::nullopt;
}

}  // namespace

std::optional<std::string> stringValue(const std::optional<AxValue>& value) {
    if (!value) return std::nullopt;
    AxValue copy = *value;
    return takeString(&copy);
}

std::vector<std::string_view> texts(const Node& node) {
    std::vector<std::string_view> result;
    for (const std::optional<std::string>* field :
         {&node.desc, &node.title, &node.value, &node.help}) {
        if (*field && !(*field)->empty()) result.push_back(**field);
    }
    return result;
}

Node readNode(const Element& element) {
    return readNode(element, std::span<const std::string_view>(READ_ATTRIBUTES));
}

Node readNode(const Element& element, std::span<const std::string_view> names) {
    // Each answer goes to the slot of its name's place in READ_ATTRIBUTES.
    std::array<AxValue*, READ_ATTRIBUTES.size()> slots{};
    std::optional<AxList> values;
    const int32_t result = axCopyMultipleAttributeValues(element, names, values);
    if (result == AX_SUCCESS && values) {
        size_t count = std::min(names.size(), values->size());
        for (size_t i = 0; i < count; ++i) {
            AxValue& v = (*values)[i];
            auto at = std::find(READ_ATTRIBUTES.begin(), READ_ATTRIBUTES.end(), names[i]);
            if (at != READ_ATTRIBUTES.end() && !std::holds_alternative<AxErrorValue>(v.data))
                slots[size_t(at - READ_ATTRIBUTES.begin())] = &v;
        }
    }

    Node node;
    node.result = result;
    for (size_t i = 0; i < TEXT_ATTRIBUTES.size(); ++i)
        node.*(TEXT_ATTRIBUTES[i].field) = takeString(slots[i]);

    constexpr size_t CLASSES = TEXT_ATTRIBUTES.size();
    constexpr size_t CHILDREN = TEXT_ATTRIBUTES.size() + 1;
    if (slots[CLASSES]) {
        if (auto* classes = std::get_if<AxList>(&slots[CLASSES]->data)) {
            bool allTexts = std::all_of(classes->begin(), classes->end(), [](const AxValue& v) {
                return std::holds_alternative<std::string>(v.data);
            });
            if (allTexts) {
                node.domClasses.reserve(classes->size());
                for (AxValue& v : *classes)
                    node.domClasses.push_back(std::move(std::get<std::string>(v.data)));
            }
        }
    }
    if (slots[CHILDREN]) {
        if (auto* children = std::get_if<AxList>(&slots[CHILDREN]->data)) {
            node.children.reserve(children->size());
            // An entry that is not an element cannot be read or counted as a
            // child, so it is left out.
            for (AxValue& v : *children) {
                if (auto* child = std::get_if<Element>(&v.data))
                    node.children.push_back(std::move(*child));
            }
        }
    }
    return node;
}

std::optional<std::array<double, 4>> frame(const Element& element) {
    std::optional<AxValue> position;
    if (axCopyAttributeValue(element, POSITION_ATTRIBUTE, position) != AX_SUCCESS)
        return std::nullopt;
    std::optional<AxValue> size;
    if (axCopyAttributeValue(element, SIZE_ATTRIBUTE, size) != AX_SUCCESS) return std::nullopt;
    if (!position || !size) return std::nullopt;
    std::array<double, 4> result{};
    if (auto* point = std::get_if<AxPoint>(&position->data)) {
        result[0] = point->x;
        result[1] = point->y;
    }
    if (auto* extent = std::get_if<AxSize>(&size->data)) {
        result[2] = extent->width;
        result[3] = extent->height;
    }
    return result;
}

}  // namespace voxtrail
