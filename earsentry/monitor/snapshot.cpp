#include "earsentry/monitor/snapshot.h"

#include <algorithm>
#include <cstdio>

#include "earsentry/monitor/property.h"
#include "earsentry/platform/platform.h"

namespace earsentry {

namespace {

constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence at the start of `bytes`, or 0 when
// it is ill-formed; `consumed` is then the length of its maximal subpart.
size_t wellFormedLength(std::string_view bytes, size_t& consumed) {
    const auto lead = static_cast<unsigned char>(bytes[0]);
    consumed = 1;
    if (lead < 0x80) return 1;
    size_t continuations = 0;
    unsigned char secondLow = 0x80;
    unsigned char secondHigh = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        continuations = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        continuations = 2;
        if (lead == 0xE0) secondLow = 0xA0;
        if (lead == 0xED) secondHigh = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        continuations = 3;
        if (lead == 0xF0) secondLow = 0x90;
        if (lead == 0xF4) secondHigh = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    for (size_t i = 1; i <= continuations; ++i) {
        if (i >= bytes.size()) return 0;
        const auto byte = static_cast<unsigned char>(bytes[i]);
        const unsigned char low = i == 1 ? secondLow : 0x80;
        const unsigned char high = i == 1 ? secondHigh : 0xBF;
        if (byte < low || byte > high) return 0;
        consumed = i + 1;
    }
    return continuations + 1;
}

void appendJsonString(std::string& out, std::string_view text) {
    out += '"';
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '/': out += "\\/"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char escape[8];
                    std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
                    out += escape;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

}  // namespace

std::string repairUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        size_t consumed = 0;
        if (size_t length = wellFormedLength(bytes, consumed); length != 0) {
            out.append(bytes.substr(0, length));
        } else {
            out.append(REPLACEMENT_CHARACTER);
        }
        bytes.remove_prefix(consumed);
    }
    return out;
}

bool isValidUtf8(std::string_view bytes) {
    while (!bytes.empty()) {
        size_t consumed = 0;
        if (wellFormedLength(bytes, consumed) == 0) return false;
        bytes.remove_prefix(consumed);
    }
    return true;
}

std::string lastPathComponent(std::string_view path) {
    const size_t end = path.find_last_not_of('/');
    if (end == std::string_view::npos) return path.empty() ? std::string() : std::string("/");
    path = path.substr(0, end + 1);
    const size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::optional<std::string> processName(int32_t pid) {
    std::optional<std::string> path = processPath(pid);
    if (!path) return std::nullopt;
    return lastPathComponent(repairUtf8(*path));
}

bool defaultInputIsRunning() {
    std::optional<uint32_t> device = readProperty<uint32_t>(SYSTEM_OBJECT, SELECTOR_DEFAULT_INPUT);
    if (!device || *device == UNKNOWN_OBJECT) return false;
    return readProperty<uint32_t>(*device, SELECTOR_DEVICE_RUNNING) == 1u;
}

void sortByPid(std::vector<MicUser>& users) {
    std::stable_sort(users.begin(), users.end(),
                     [](const MicUser& a, const MicUser& b) { return a.pid < b.pid; });
}

std::vector<MicUser> currentMicUsers() {
    std::vector<MicUser> users;
    for (AudioObjectId id : readArrayProperty(SYSTEM_OBJECT, SELECTOR_PROCESS_OBJECTS)) {
        if (readProperty<uint32_t>(id, SELECTOR_PROCESS_RUNNING_INPUT) != 1u) continue;
        std::optional<int32_t> pid = readProperty<int32_t>(id, SELECTOR_PROCESS_PID);
        if (!pid) continue;
        MicUser user;
        user.pid = *pid;
        if (std::optional<RunningApp> app = runningApplication(*pid)) {
            user.bundleId = app->bundleIdentifier;
            user.name = app->localizedName;
        }
        if (!user.name) user.name = processName(*pid);
        users.push_back(std::move(user));
    }
    sortByPid(users);
    return users;
}

Snapshot currentSnapshot() {
    Snapshot snapshot{.active = false, .apps = currentMicUsers()};
    snapshot.active = !snapshot.apps.empty() || defaultInputIsRunning();
    return snapshot;
}

std::string snapshotJson(const Snapshot& snapshot) {
    std::string out = snapshot.active ? R"({"active":true,"apps":[)" : R"({"active":false,"apps":[)";
    for (size_t i = 0; i < snapshot.apps.size(); ++i) {
        const MicUser& user = snapshot.apps[i];
        if (i > 0) out += ',';
        out += R"({"pid":)";
        out += std::to_string(user.pid);
        if (user.bundleId) {
            out += R"(,"bundleId":)";
            appendJsonString(out, *user.bundleId);
        }
        if (user.name) {
            out += R"(,"name":)";
            appendJsonString(out, *user.name);
        }
        out += '}';
    }
    out += "]}";
    return out;
}

}  // namespace earsentry
