#include "voxtrail/accessibility/dump.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <optional>
#include <utility>

#include "voxtrail/accessibility/node.h"
#include "voxtrail/accessibility/target.h"
#include "voxtrail/system/process.h"

namespace voxtrail {
namespace {

constexpr size_t MAX_DEPTH_ARGUMENT = 3;
constexpr size_t MAX_NODES_ARGUMENT = 4;

// Everything the dump reads of one element: the batch read, then the frame.
constexpr std::array<std::string_view, READ_ATTRIBUTES.size() + 2> DUMP_ATTRIBUTES = [] {
    std::array<std::string_view, READ_ATTRIBUTES.size() + 2> names{};
    std::copy(READ_ATTRIBUTES.begin(), READ_ATTRIBUTES.end(), names.begin());
    names[READ_ATTRIBUTES.size()] = POSITION_ATTRIBUTE;
    names[READ_ATTRIBUTES.size() + 1] = SIZE_ATTRIBUTE;
    return names;
}();

int64_t numberArgument(const std::vector<std::string>& arguments, size_t index, int64_t fallback) {
    if (index >= arguments.size()) return fallback;
    return parseDecimal(arguments[index]).value_or(fallback);
}

void spend(int64_t& budget) {
    if (budget > std::numeric_limits<int64_t>::min()) --budget;
}

// Members whose empty text still says something about the element (a role
// that is present but empty) keep it; the others are written only with
// content.
void putText(JsonValue& object, std::string_view key, std::optional<std::string>& text,
             bool keepEmpty) {
    if (text && (keepEmpty || !text->empty())) object[std::string(key)] = std::move(*text);
}

// Where the walk stands: the budget, and whether the application has
// stopped answering. From then on nothing more is asked of it, as every
// request would wait out its timeout: a dump of thousands of elements
// listed before the application hung would take an hour.
struct Walk {
    int64_t& budget;
    bool stopped = false;
};

// One element whose children are being walked.
struct Pending {
    JsonValue object;
    std::vector<Element> children;
    size_t next = 0;
    JsonValue written = JsonValue::array();
    int64_t depth = 0;
};

// Reads the element in full (batch, then frame) and fills its own members.
// Returns its children when the walk is to descend into them; a node at the
// depth limit only gets their count.
JsonValue readMembers(const Element& element, int64_t depth, int64_t maxDepth, Walk& walk,
                      std::vector<Element>& descend) {
    spend(walk.budget);
    Node node = readNode(element);
    if (node.result == AX_CANNOT_COMPLETE) walk.stopped = true;
    JsonValue object = JsonValue::object();
    for (const TextAttribute& attribute : TEXT_ATTRIBUTES)
        putText(object, attribute.key, node.*(attribute.field), attribute.keepEmpty);
    if (!node.domClasses.empty()) object["domClasses"] = std::move(node.domClasses);
    if (!walk.stopped) {
        if (auto box = frame(element))
            object["frame"] = {(*box)[0], (*box)[1], (*box)[2], (*box)[3]};
    }
    if (depth < maxDepth) {
        descend = std::move(node.children);
    } else {
        descend.clear();
        if (!node.children.empty())
            object["truncatedChildren"] = static_cast<int64_t>(node.children.size());
    }
    return object;
}

// Lets the backend prepare the reads of the elements the walk goes on to, as
// one batch: no more of them than the budget still lets the walk read, so a
// dump cut short by its budget asks for nothing it does not write.
// With `levels`, the backend goes on below them, a level at a time, within the
// same number of elements: wide batches for a walk that is about to go
// through a whole window.
void prefetch(const std::vector<Element>& elements, const Walk& walk, int64_t levels = 0) {
    const int64_t budget = walk.budget;
    if (budget <= 0 || walk.stopped || elements.empty()) return;
    size_t count = std::min<uint64_t>(elements.size(), uint64_t(budget));
    axPrefetch(std::span<const Element>(elements.data(), count), DUMP_ATTRIBUTES,
               std::max<int64_t>(levels, 0), budget);
}

JsonValue finish(Pending& pending) {
    if (!pending.written.empty()) pending.object["children"] = std::move(pending.written);
    return std::move(pending.object);
}

}  // namespace

DumpLimits dumpLimits(const std::vector<std::string>& arguments) {
    return {numberArgument(arguments, MAX_DEPTH_ARGUMENT, DEFAULT_MAX_DEPTH),
            numberArgument(arguments, MAX_NODES_ARGUMENT, DEFAULT_MAX_NODES)};
}

namespace {

JsonValue walkTree(const Element& element, int64_t depth, int64_t maxDepth, Walk& walk) {
    std::vector<Element> children;
    JsonValue root = readMembers(element, depth, maxDepth, walk, children);
    if (children.empty()) return root;
    // The children lie at depth + 1; the elements at each depth below maxDepth
    // have their children read.
    int64_t levels = maxDepth > depth + 1 ? maxDepth - (depth + 1) : 0;
    prefetch(children, walk, levels);

    std::vector<Pending> stack;
    stack.push_back({std::move(root), std::move(children), 0, JsonValue::array(), depth});
    for (;;) {
        Pending& top = stack.back();
        JsonValue done;
        // What the walk has not read when the budget runs out, or the
        // application stops answering, is left out, and its parent says so.
        if (top.next < top.children.size() && (walk.budget <= 0 || walk.stopped)) {
            top.object["truncated"] = true;
            top.next = top.children.size();
        }
        if (top.next == top.children.size()) {
            done = finish(top);
            stack.pop_back();
        } else {
            Element child = std::move(top.children[top.next++]);
            int64_t childDepth = top.depth + 1;
            done = readMembers(child, childDepth, maxDepth, walk, children);
            if (!children.empty()) {
                prefetch(children, walk);
                stack.push_back(
                    {std::move(done), std::move(children), 0, JsonValue::array(), childDepth});
                continue;
            }
        }
        // A finished node goes to its parent's list, or is the result.
        if (stack.empty()) return done;
        stack.back().written.push_back(std::move(done));
    }
}

}  // namespace

JsonValue dumpTree(const Element& element, int64_t depth, int64_t maxDepth, int64_t& budget) {
    Walk walk{budget};
    return walkTree(element, depth, maxDepth, walk);
}

JsonValue dumpApplication(const Element& app, std::string_view bundleId, const DumpLimits& limits) {
    int64_t budget = limits.maxNodes;
    Walk walk{budget};
    JsonValue list = JsonValue::array();
    // Every window is written, however far the budget has already fallen; once
    // the application has stopped answering, as a node with nothing read.
    if (app) axRefresh(app);
    std::vector<Element> all = windows(app);
    axPrefetch(all, DUMP_ATTRIBUTES, 0, static_cast<int64_t>(all.size()));
    for (const Element& window : all)
        list.push_back(walk.stopped ? JsonValue::object() : walkTree(window, 0, limits.maxDepth, walk));
    JsonValue result = JsonValue::object();
    result["bundleId"] = std::string(bundleId);
    result["truncated"] = budget <= 0 || walk.stopped;
    result["windows"] = std::move(list);
    return result;
}

void dumpCommand(const std::vector<std::string>& arguments) {
    const std::string& bundleId = arguments.at(2);
    // The target is looked up before any other argument is considered.
    Element app = resolveApp(bundleId);
    JsonValue result = dumpApplication(app, bundleId, dumpLimits(arguments));
    emit(result);
    app.reset();
    std::exit(0);
}

}  // namespace voxtrail
