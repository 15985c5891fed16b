#include "voxtrail/system/output.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "voxtrail/system/decimal.h"
#include "voxtrail/system/error_lines.h"
#include "voxtrail/system/system.h"

namespace voxtrail {
namespace {

constexpr const char* HEX_DIGITS = "0123456789abcdef";

// Held while a line is written to standard output, so that the end of the
// process, which comes from the parent watch's own thread, waits for it. A
// refusal takes it for good. Never destroyed: that thread may still take it
// while the process ends.
std::timed_mutex& outputLock = *new std::timed_mutex;

// The status that the last line written names: 0 until a refusal is
// written. The end of the process from the parent watch uses it, so that a
// host that reads a refusal and at once closes standard input still gets
// the refusal's status.
std::atomic<int> endStatus{0};

// Set once a line in parts was left unfinished on standard output (a part
// it did not take, or the rest of the line not to be had): whatever came
// next would be glued to that fragment, so nothing more is written. Read and
// set under outputLock.
bool outputClosed = false;

void writeOutput(std::string_view text) {
    std::lock_guard<std::timed_mutex> writing(outputLock);
    if (outputClosed) return;
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        size_t extra = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        if (text.size() - i <= extra) return false;
        // Only the first continuation byte has a narrowed range.
        for (size_t k = 1; k <= extra; ++k) {
            const auto byte = static_cast<unsigned char>(text[i + k]);
            const unsigned char min = k == 1 ? low : 0x80;
            const unsigned char max = k == 1 ? high : 0xBF;
            if (byte < min || byte > max) return false;
        }
        i += extra + 1;
    }
    return true;
}

bool writeText(std::string& out, std::string_view text) {
    if (!isValidUtf8(text)) return false;
    out += '"';
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            // A JSON parser does not need this, but hosts may compare lines
            // byte for byte with those of the macOS build, whose writer
            // escapes every solidus.
            case '/':
                out += "\\/";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += "\\u00";
                    out += HEX_DIGITS[static_cast<unsigned char>(c) >> 4];
                    out += HEX_DIGITS[static_cast<unsigned char>(c) & 0xF];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return true;
}

// Shortest form that reads back to the same value; an integral double comes
// out without a fraction ("800"), which parses back identically.
void writeNumber(std::string& out, double number) { out += shortestNumber(number); }

// Writes a text, number, boolean or null; containers are opened by
// writeValue.
bool writeScalar(std::string& out, const JsonValue& value) {
    switch (value.type()) {
        case JsonValue::value_t::string:
            return writeText(out, value.get_ref<const std::string&>());
        case JsonValue::value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            return true;
        case JsonValue::value_t::number_integer:
            out += std::to_string(value.get<int64_t>());
            return true;
        case JsonValue::value_t::number_unsigned:
            out += std::to_string(value.get<uint64_t>());
            return true;
        case JsonValue::value_t::number_float: {
            const double number = value.get<double>();
            if (!std::isfinite(number)) return false;
            writeNumber(out, number);
            return true;
        }
        case JsonValue::value_t::null:
            out += "null";
            return true;
        case JsonValue::value_t::object:
        case JsonValue::value_t::array:
        case JsonValue::value_t::binary:
        case JsonValue::value_t::discarded:
            return false;
    }
    return false;
}

// One open object or list: the container and its next member to write.
struct OpenContainer {
    const JsonValue* container;
    JsonValue::const_iterator next;
};

// The walk keeps its own stack instead of recursing: a dump of a deep tree
// nests as deep as the tree, far beyond what the thread's stack would hold.
// The object type keeps its members ordered by the bytes of their keys, which
// is the order the host expects.
bool writeValue(std::string& out, const JsonValue& root) {
    std::vector<OpenContainer> open;
    auto begin = [&](const JsonValue& value) {
        if (value.is_object() || value.is_array()) {
            out += value.is_object() ? '{' : '[';
            open.push_back({&value, value.cbegin()});
            return true;
        }
        return writeScalar(out, value);
    };
    if (!begin(root)) return false;
    while (!open.empty()) {
        OpenContainer& top = open.back();
        const bool isObject = top.container->is_object();
        if (top.next == top.container->cend()) {
            out += isObject ? '}' : ']';
            open.pop_back();
            continue;
        }
        if (top.next != top.container->cbegin()) out += ',';
        const auto member = top.next++;
        if (isObject) {
            if (!writeText(out, member.key())) return false;
            out += ':';
        }
        if (!begin(member.value())) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> jsonText(const JsonValue& value) {
    if (!value.is_object() && !value.is_array()) return std::nullopt;
    std::string out;
    if (!writeValue(out, value)) return std::nullopt;
    return out;
}

bool appendJson(std::string& out, const JsonValue& value) { return writeValue(out, value); }

bool appendMembers(std::string& out, const JsonValue& object) {
    if (!object.is_object()) return false;
    bool first = true;
    for (auto member = object.cbegin(); member != object.cend(); ++member) {
        if (!first) out += ',';
        first = false;
        if (!writeText(out, member.key())) return false;
        out += ':';
        if (!writeValue(out, member.value())) return false;
    }
    return true;
}

void log(std::string_view message) {
    std::string line(LOG_PREFIX);
    line += message;
    line += '\n';
    writeStandardError(line);
}

void emit(const JsonValue& value) {
    std::optional<std::string> text = jsonText(value);
    if (!text) return;
    text->push_back('\n');
    writeOutput(*text);
}

void emitParts(const std::function<LinePart(std::string&)>& next) {
    std::lock_guard<std::timed_mutex> writing(outputLock);
    if (outputClosed) return;
    std::string part;
    for (;;) {
        part.clear();
        const LinePart got = next(part);
        if (got == LinePart::END) break;
        // Each part goes out at once: the host sees the line come, and an end
        // of the process that cannot wait for it leaves what was written.
        if (got == LinePart::ABANDON ||
            std::fwrite(part.data(), 1, part.size(), stdout) != part.size() ||
            std::fflush(stdout) != 0) {
            outputClosed = true;
            return;
        }
    }
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void printText(std::string_view text) { writeOutput(text); }

void fail(std::string_view code, int status) {
    // A code that cannot be written (not UTF-8) writes nothing, as emit.
    std::optional<std::string> text = jsonText(JsonValue{{"error", std::string(code)}});
    std::string line = text ? *text + "\n" : std::string();
    // The lock is never given back: no line comes after a refusal, and the
    // parent watch, should it end the process while the exit handlers run,
    // ends it with this status.
    outputLock.lock();
    endStatus.store(status);
    if (!outputClosed) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }
    std::exit(status);
}

void exitAfterOutput(int status) {
    // Held for good, as by a refusal: a refusal that holds it already ends
    // the process itself, and this thread waits for that end.
    outputLock.lock();
    std::exit(status);
}

void endProcess() {
    // A write that does not finish in time waits for a reader that is not
    // reading; the process ends anyway, without running exit handlers: every
    // line was flushed as it was written, and exit() would flush standard
    // output again and block on that same pipe.
    (void)outputLock.try_lock_for(std::chrono::milliseconds(END_WAIT_MS));
    std::_Exit(endStatus.load());
}

}  // namespace voxtrail
