// One element read in a single batch request into a plain record.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "voxtrail/accessibility/ax.h"

namespace voxtrail {

inline constexpr std::array<std::string_view, 11> READ_ATTRIBUTES = {
    "AXRole",       "AXSubrole",         "AXTitle",      "AXDescription",
    "AXValue",      "AXHelp",            "AXRoleDescription", "AXIdentifier",
    "AXDOMIdentifier", "AXDOMClassList", "AXChildren"};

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
};

// Description, title, value and help, in that order, leaving out absent and
// empty ones.
std::vector<std::string_view> texts(const Node& node);
Node readNode(const Element& element);
std::optional<std::string> stringValue(const std::optional<AxValue>& value);
// [x, y, width, height], or absent when either attribute cannot be read.
std::optional<std::array<double, 4>> frame(const Element& element);

}  // namespace voxtrail
