// One element read in a single batch request into a plain record.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "voxtrail/accessibility/ax.h"

namespace voxtrail {

// What the speaker search reads of every element it walks: the texts it
// judges and the children it goes on to. An element's keys are read apart,
// and only for an element whose key a speaker carries, which is one in
// thousands: over AT-SPI2 they are a request or two more per element, which
// would double what the application answers for the first reading of a
// large window.
inline constexpr std::array<std::string_view, 5> SEARCH_ATTRIBUTES = {
    TITLE_ATTRIBUTE, DESCRIPTION_ATTRIBUTE, VALUE_ATTRIBUTE, HELP_ATTRIBUTE, CHILDREN_ATTRIBUTE};
inline constexpr std::array<std::string_view, 2> KEY_ATTRIBUTES = {IDENTIFIER_ATTRIBUTE,
                                                                   DOM_IDENTIFIER_ATTRIBUTE};

struct Node {
    std::optional<std::string> role;
    std::optional<std::string> subrole;
    std::optional<std::string> title;
    std::optional<std::string> desc;
    std::optional<std::string> value;
    std::optional<std::string> help;
    std::optional<std::string> roleDesc;
    std::optional<std::string> identifier;
    std::optional<std::string> domId;
    std::vector<std::string> domClasses;
    std::vector<Element> children;
    // The batch request's result: AX_CANNOT_COMPLETE once the application
    // has stopped answering.
    int32_t result = AX_SUCCESS;
};

// The node's texts, each attribute once: the platform's name for it, the
// field of Node it fills and the key under which a dump writes it, and
// whether the dump writes it when it is empty (a role is written even then).
// A node also holds the DOM classes and the children, which are lists.
struct TextAttribute {
    std::string_view name;
    std::optional<std::string> Node::*field;
    std::string_view key;
    bool keepEmpty;
};
inline constexpr std::array<TextAttribute, 9> TEXT_ATTRIBUTES = {{
    {ROLE_ATTRIBUTE, &Node::role, "role", true},
    {SUBROLE_ATTRIBUTE, &Node::subrole, "subrole", true},
    {TITLE_ATTRIBUTE, &Node::title, "title", false},
    {DESCRIPTION_ATTRIBUTE, &Node::desc, "desc", false},
    {VALUE_ATTRIBUTE, &Node::value, "value", false},
    {HELP_ATTRIBUTE, &Node::help, "help", false},
    {ROLE_DESCRIPTION_ATTRIBUTE, &Node::roleDesc, "roleDesc", true},
    {IDENTIFIER_ATTRIBUTE, &Node::identifier, "id", false},
    {DOM_IDENTIFIER_ATTRIBUTE, &Node::domId, "domId", false},
}};

// Every attribute of a node, in the order of one batch request: the texts,
// then the DOM classes and the children.
inline constexpr std::array<std::string_view, TEXT_ATTRIBUTES.size() + 2> READ_ATTRIBUTES = [] {
    std::array<std::string_view, TEXT_ATTRIBUTES.size() + 2> names{};
    for (size_t i = 0; i < TEXT_ATTRIBUTES.size(); ++i) names[i] = TEXT_ATTRIBUTES[i].name;
    names[TEXT_ATTRIBUTES.size()] = DOM_CLASSES_ATTRIBUTE;
    names[TEXT_ATTRIBUTES.size() + 1] = CHILDREN_ATTRIBUTE;
    return names;
}();
// Every name above is one that a backend reads.
static_assert([] {
    using Names = std::span<const std::string_view>;
    for (Names names : {Names(READ_ATTRIBUTES), Names(SEARCH_ATTRIBUTES), Names(KEY_ATTRIBUTES)})
        for (std::string_view name : names)
            if (!readableAttribute(name)) return false;
    return true;
}());

// Description, title, value and help, in that order, leaving out absent and
// empty ones.
std::vector<std::string_view> texts(const Node& node);
// One batch request for READ_ATTRIBUTES. An attribute answered by an error
// value, missing from a short answer, or of an unusable kind is absent; a
// failed request gives a node with nothing in it. Child entries that are not
// elements are left out of `children`.
Node readNode(const Element& element);
// The same request for `names`, any of READ_ATTRIBUTES in any order; the
// fields of the attributes not asked for stay absent (or empty).
Node readNode(const Element& element, std::span<const std::string_view> names);
// Texts as they are, integers and doubles as plain decimals, a number the
// platform described in its own words as those words, booleans as "true" or
// "false"; absent for every other kind.
std::optional<std::string> stringValue(const std::optional<AxValue>& value);
// [x, y, width, height], or absent when either attribute cannot be read.
std::optional<std::array<double, 4>> frame(const Element& element);

}  // namespace voxtrail
