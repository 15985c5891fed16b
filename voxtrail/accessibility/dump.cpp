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
#include "voxtrail/system/spool.h"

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

// The keys the dump writes besides the texts of TEXT_ATTRIBUTES. Two of them
// are written apart from the rest of their object, whose members come in the
// order jsonText gives them (their keys sorted): a node's children, before
// its members, and the result's windows, after the members known only once
// the walk is over. So their keys must sort first and last there.
constexpr std::string_view CHILDREN_KEY = "children";
constexpr std::string_view DOM_CLASSES_KEY = "domClasses";
constexpr std::string_view FRAME_KEY = "frame";
constexpr std::string_view TRUNCATED_KEY = "truncated";
constexpr std::string_view TRUNCATED_CHILDREN_KEY = "truncatedChildren";
constexpr std::string_view BUNDLE_ID_KEY = "bundleId";
constexpr std::string_view WINDOWS_KEY = "windows";

constexpr bool childrenSortFirst() {
    for (const TextAttribute& attribute : TEXT_ATTRIBUTES)
        if (!(CHILDREN_KEY < attribute.key)) return false;
    for (std::string_view key : {DOM_CLASSES_KEY, FRAME_KEY, TRUNCATED_KEY, TRUNCATED_CHILDREN_KEY})
        if (!(CHILDREN_KEY < key)) return false;
    return true;
}
static_assert(childrenSortFirst(), "a node's children are written before its other members");
static_assert(BUNDLE_ID_KEY < WINDOWS_KEY && TRUNCATED_KEY < WINDOWS_KEY,
              "the result's windows are written after its other members");

// Members whose empty text still says something about the element (a role
// that is present but empty) keep it; the others are written only with
// content.
void putText(JsonValue& object, std::string_view key, std::optional<std::string>& text,
             bool keepEmpty) {
    if (text && (keepEmpty || !text->empty())) object[std::string(key)] = std::move(*text);
}

// Where the walk stands: the budget, whether the application has stopped
// answering, and the text written so far. Once the application has stopped,
// nothing more is asked of it, as every request would wait out its timeout:
// a dump of thousands of elements listed before the application hung would
// take an hour.
struct Walk {
    int64_t& budget;
    Spool& out;
    bool stopped = false;
    // A value that JSON cannot carry was read (a text that is not UTF-8, a
    // frame that is not finite): nothing of the line is written, as emit
    // writes nothing of such a value, and nothing more is put aside.
    bool unwritable = false;
};

// One element whose children are being walked: its own members, written
// once its children are, and where the walk stands among them.
struct Pending {
    JsonValue own;
    std::vector<Element> children;
    size_t next = 0;
    bool wroteChild = false;
    int64_t depth = 0;
};

void put(Walk& walk, std::string_view text) {
    if (!walk.unwritable) spoolAppend(walk.out, text);
}

// An object written whole: an element without children to walk.
void putObject(Walk& walk, const JsonValue& object) {
    if (walk.unwritable) return;
    std::string text;
    if (!appendJson(text, object)) {
        walk.unwritable = true;
        return;
    }
    put(walk, text);
}

// The end of an element whose children were walked: the end of its
// children's list, if it wrote one, and its own members.
void closeNode(Walk& walk, Pending& pending) {
    if (!pending.wroteChild) return putObject(walk, pending.own);
    if (walk.unwritable) return;
    std::string text = "]";
    if (!pending.own.empty()) text += ',';
    if (!appendMembers(text, pending.own)) {
        walk.unwritable = true;
        return;
    }
    text += '}';
    put(walk, text);
}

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
    if (!node.domClasses.empty()) object[std::string(DOM_CLASSES_KEY)] = std::move(node.domClasses);
    if (!walk.stopped) {
        if (auto box = frame(element))
            object[std::string(FRAME_KEY)] = {(*box)[0], (*box)[1], (*box)[2], (*box)[3]};
    }
    if (depth < maxDepth) {
        descend = std::move(node.children);
    } else {
        descend.clear();
        if (!node.children.empty())
            object[std::string(TRUNCATED_CHILDREN_KEY)] =
                static_cast<int64_t>(node.children.size());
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

// Writes the node object of the element and, within the depth limit and the
// budget, of its descendants, each element as soon as it is read: the walk
// holds the members of the elements on its path, which follow their
// children, and the handles of the children they have still to walk.
void walkTree(const Element& element, int64_t depth, int64_t maxDepth, Walk& walk) {
    std::vector<Element> children;
    JsonValue root = readMembers(element, depth, maxDepth, walk, children);
    if (children.empty()) return putObject(walk, root);
    // The children lie at depth + 1; the elements at each depth below maxDepth
    // have their children read.
    int64_t levels = maxDepth > depth + 1 ? maxDepth - (depth + 1) : 0;
    prefetch(children, walk, levels);

    std::vector<Pending> stack;
    stack.push_back({std::move(root), std::move(children), 0, false, depth});
    while (!stack.empty()) {
        Pending& top = stack.back();
        // What the walk has not read when the budget runs out, or the
        // application stops answering, is left out, and its parent says so.
        if (top.next < top.children.size() && (walk.budget <= 0 || walk.stopped)) {
            top.own[std::string(TRUNCATED_KEY)] = true;
            top.next = top.children.size();
        }
        if (top.next == top.children.size()) {
            closeNode(walk, top);
            stack.pop_back();
            continue;
        }
        // Every child the walk reads is written, so its parent's list of
        // children opens before the read.
        put(walk, top.wroteChild ? "," : "{\"" + std::string(CHILDREN_KEY) + "\":[");
        top.wroteChild = true;
        Element child = std::move(top.children[top.next++]);
        const int64_t childDepth = top.depth + 1;
        JsonValue own = readMembers(child, childDepth, maxDepth, walk, children);
        if (children.empty()) {
            putObject(walk, own);
            continue;
        }
        prefetch(children, walk);
        stack.push_back({std::move(own), std::move(children), 0, false, childDepth});
    }
}

// Writes the list of the application's windows, and answers the result's
// `truncated`: every window is written, however far the budget has already
// fallen; once the application has stopped answering, as a node with nothing
// read.
bool walkApplication(const Element& app, const DumpLimits& limits, Walk& walk) {
    if (app) axRefresh(app);
    std::vector<Element> all = windows(app);
    axPrefetch(all, DUMP_ATTRIBUTES, 0, static_cast<int64_t>(all.size()));
    put(walk, "[");
    for (size_t i = 0; i < all.size(); ++i) {
        if (i > 0) put(walk, ",");
        if (walk.stopped) {
            put(walk, "{}");
        } else {
            walkTree(all[i], 0, limits.maxDepth, walk);
        }
    }
    put(walk, "]");
    return walk.budget <= 0 || walk.stopped;
}

// The result's members before its windows, with the comma after them.
std::optional<std::string> resultHead(std::string_view bundleId, bool truncated) {
    const JsonValue known = {{std::string(BUNDLE_ID_KEY), std::string(bundleId)},
                             {std::string(TRUNCATED_KEY), truncated}};
    std::string head = "{";
    if (!appendMembers(head, known)) return std::nullopt;
    head += ",\"" + std::string(WINDOWS_KEY) + "\":";
    return head;
}

// The whole text of what was put aside in memory, for the callers that want
// a value rather than a line.
JsonValue parsedText(const Walk& walk, std::string_view head, std::string_view tail) {
    if (walk.unwritable) return JsonValue();
    return JsonValue::parse(std::string(head) + walk.out.pending + std::string(tail));
}

}  // namespace

DumpLimits dumpLimits(const std::vector<std::string>& arguments) {
    return {numberArgument(arguments, MAX_DEPTH_ARGUMENT, DEFAULT_MAX_DEPTH),
            numberArgument(arguments, MAX_NODES_ARGUMENT, DEFAULT_MAX_NODES)};
}

JsonValue dumpTree(const Element& element, int64_t depth, int64_t maxDepth, int64_t& budget) {
    Spool text = spoolInMemory();
    Walk walk{budget, text};
    walkTree(element, depth, maxDepth, walk);
    return parsedText(walk, "", "");
}

JsonValue dumpApplication(const Element& app, std::string_view bundleId, const DumpLimits& limits) {
    int64_t budget = limits.maxNodes;
    Spool windowsText = spoolInMemory();
    Walk walk{budget, windowsText};
    const bool truncated = walkApplication(app, limits, walk);
    std::optional<std::string> head = resultHead(bundleId, truncated);
    if (!head) return JsonValue();
    return parsedText(walk, *head, "}");
}

void emitDump(const Element& app, std::string_view bundleId, const DumpLimits& limits) {
    int64_t budget = limits.maxNodes;
    // The windows are put aside as they are walked: the result's `truncated`,
    // which comes before them, is known only at the end of the walk.
    Spool windowsText = spoolInFile();
    Walk walk{budget, windowsText};
    const bool truncated = walkApplication(app, limits, walk);
    std::optional<std::string> head = resultHead(bundleId, truncated);
    if (walk.unwritable || !head) return;
    enum class Stage { HEAD, WINDOWS, DONE };
    Stage stage = Stage::HEAD;
    uint64_t offset = 0;
    emitParts([&](std::string& part) {
        switch (stage) {
            case Stage::HEAD:
                part = *head;
                stage = Stage::WINDOWS;
                return LinePart::MORE;
            case Stage::WINDOWS:
                if (offset == spoolSize(windowsText)) {
                    part = "}";
                    stage = Stage::DONE;
                    return LinePart::MORE;
                }
                return spoolRead(windowsText, offset, part) ? LinePart::MORE : LinePart::ABANDON;
            case Stage::DONE:
                break;
        }
        return LinePart::END;
    });
}

void dumpCommand(const std::vector<std::string>& arguments) {
    const std::string& bundleId = arguments.at(2);
    // The target is looked up before any other argument is considered.
    Element app = resolveApp(bundleId);
    emitDump(app, bundleId, dumpLimits(arguments));
    app.reset();
    exitAfterOutput(0);
}

}  // namespace voxtrail
