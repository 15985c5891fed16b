// The output channel: JSON lines on standard output, log lines on standard
// error. Every other part of voxtrail writes through these functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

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
// Writes plain text to standard output and flushes: only for a person at a
// terminal (--help, --version), never in a mode a host uses.
void printText(std::string_view text);
// Emits {"error": code} and ends the process with `status`, which is then
// the status however the process ends: no line and no exit handler comes
// after it.
[[noreturn]] void fail(std::string_view code, int status);

// How long the end of the process waits, at most, for a line that is being
// written to finish.
inline constexpr int64_t END_WAIT_MS = 500;
// Ends the process with status 0 at once (or with the status of a refusal
// that fail() has begun to write), from any thread, writing nothing more: a line being written gets END_WAIT_MS to finish, so that no line is
// cut in two while the host reads, and one stuck in a full pipe cannot hold
// the end.
[[noreturn]] void endProcess();

// The JSON text of a value without the line feed, or nothing when the value
// cannot be written.
std::optional<std::string> jsonText(const JsonValue& value);

}  // namespace voxtrail
