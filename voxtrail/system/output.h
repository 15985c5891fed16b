// The output channel: JSON lines on standard output, log lines on standard
// error. Every other part of voxtrail writes through these functions.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace voxtrail {

// A JSON value as the commands build it: objects, lists, texts, integers,
// doubles and booleans. Objects keep their keys sorted.
using JsonValue = nlohmann::json;

// Writes "[voxtrail] " + message + line feed to standard error in one call,
// or drops it when standard error cannot take it at once (system.h).
void log(std::string_view message);
// Writes the value as one compact JSON line with sorted keys and flushes.
// A value that cannot be written (a non-finite number, a text that is not
// UTF-8) writes nothing at all.
void emit(const JsonValue& value);
// What the source of a line written in parts answers: a part is in its
// argument, the line is complete, or the rest of it cannot be had.
enum class LinePart { MORE, END, ABANDON };
// Writes one line whose text is too large to hold at once, part by part as
// `next` gives them, then the line feed, and flushes. Standard output is held
// from the first part to the line feed: a line or a refusal from another
// thread waits for it. A part that standard output does not take (a host that
// closed it) ends the line there, and so does ABANDON, without a line feed:
// after a line left unfinished nothing more is written, so that nothing is
// glued to it (a refusal still ends the process with its status).
void emitParts(const std::function<LinePart(std::string&)>& next);
// Writes plain text to standard output and flushes: only for a person at a
// terminal (--help, --version), never in a mode a host uses.
void printText(std::string_view text);
// Emits {"error": code} and ends the process with `status`, which is then
// the status however the process ends: no line and no exit handler comes
// after it.
[[noreturn]] void fail(std::string_view code, int status);

// Ends the process with `status` by a normal exit, once no line is being
// written; no line comes after it. When a refusal has begun, that refusal's
// line and status end the process instead.
[[noreturn]] void exitAfterOutput(int status);

// How long the end of the process waits, at most, for a line that is being
// written to finish.
inline constexpr int64_t END_WAIT_MS = 500;
// Ends the process with status 0 at once (or with the status of a refusal
// that fail() has begun to write), from any thread, writing nothing more: a
// line being written gets END_WAIT_MS to finish, so that no line is cut in two
// while the host reads, and one stuck in a full pipe cannot hold the end.
[[noreturn]] void endProcess();

// The JSON text of a value without the line feed, or nothing when the value
// cannot be written.
std::optional<std::string> jsonText(const JsonValue& value);
// The pieces of a JSON text for a line made in parts: any value's text, or an
// object's members as they stand between its braces ("a":1,"b":2), in the
// order jsonText writes them. Appended to `out`; false, with part of it
// appended, when the value cannot be written.
bool appendJson(std::string& out, const JsonValue& value);
bool appendMembers(std::string& out, const JsonValue& object);

}  // namespace voxtrail
