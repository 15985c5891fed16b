// The output channel: JSON lines on standard output, log lines on standard
// error. Every other part of voxtrail writes through these functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace voxtrail {

// A JSON value as the commands build it: objects, lists, texts, integers,
// doubles and booleans. Objects keep their keys sorted.
using JsonValue = nlohmann::json;

// Writes "[voxtrail] " + message + line feed to standard error in one call.
void log(std::string_view message);
// Writes the value as one compact JSON line with sorted keys and flushes.
// A value that cannot be written (a non-finite number, a text that is not
// UTF-8) writes nothing at all.
void emit(const JsonValue& value);
// Writes plain text to standard output and flushes: only for a person at a
// terminal (--help, --version), never in a mode a host uses.
void printText(std::string_view text);
// Emits {"error": code} and ends the process with `status`.
[[noreturn]] void fail(std::string_view code, int status);

// The JSON text of a value without the line feed, or nothing when the value
// cannot be written.
std::optional<std::string> jsonText(const JsonValue& value);

}  // namespace voxtrail
