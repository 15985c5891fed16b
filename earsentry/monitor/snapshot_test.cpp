#include "earsentry/monitor/snapshot.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "earsentry/monitor/property.h"
#include "earsentry/platform/fake/platform_fake.h"

namespace earsentry {
namespace {

using std::nullopt;

struct ProcessObject {
    AudioObjectId id;
    std::optional<uint32_t> runningInput;  // absent: the read fails
    std::optional<int32_t> pid;
};

// Scripts the system's process object list, each object's two properties,
// the registry and the executable paths.
void script(const std::vector<ProcessObject>& objects, const std::map<int32_t, RunningApp>& apps,
            const std::map<int32_t, std::string>& paths) {
    fake::reset();
    std::vector<uint32_t> ids;
    for (const ProcessObject& o : objects) {
        ids.push_back(o.id);
        if (o.runningInput) fake::setU32(o.id, SELECTOR_PROCESS_RUNNING_INPUT, *o.runningInput);
        if (o.pid) fake::setI32(o.id, SELECTOR_PROCESS_PID, *o.pid);
    }
    fake::setU32List(SYSTEM_OBJECT, SELECTOR_PROCESS_OBJECTS, ids);
    fake::state().apps = apps;
    fake::state().paths = paths;
}

MicUser user(int32_t pid, std::optional<std::string> bundleId, std::optional<std::string> name) {
    return MicUser{pid, std::move(bundleId), std::move(name)};
}

struct UsersCase {
    const char* name;
    std::vector<ProcessObject> objects;
    std::map<int32_t, RunningApp> apps;
    std::map<int32_t, std::string> paths;
    std::vector<MicUser> expected;
};

TEST(CurrentMicUsers, Cases) {
    const RunningApp recorder{"test.sample.recorder", "Recorder"};
    const UsersCase cases[] = {
        {"no process objects", {}, {}, {}, {}},
        {"registered application", {{40, 1, 4211}}, {{4211, recorder}}, {}, {user(4211, "test.sample.recorder", "Recorder")}},
        {"input flag 2, 0 or unreadable is not running",
         {{40, 2, 10}, {41, 0, 11}, {42, nullopt, 12}}, {}, {{10, "/bin/a"}, {11, "/bin/b"}, {12, "/bin/c"}}, {}},
        {"unreadable pid is skipped", {{40, 1, nullopt}, {41, 1, 5}}, {}, {}, {user(5, nullopt, nullopt)}},
        {"unknown to the registry: executable name", {{40, 1, 5120}}, {}, {{5120, "/usr/libexec/recd"}}, {user(5120, nullopt, "recd")}},
        {"application without bundle identifier", {{40, 1, 7}}, {{7, {nullopt, "Seven"}}}, {{7, "/bin/seven"}}, {user(7, nullopt, "Seven")}},
        {"application without name: executable name", {{40, 1, 7}}, {{7, {"b.id", nullopt}}}, {{7, "/Apps/S.app/Contents/MacOS/sev"}}, {user(7, "b.id", "sev")}},
        {"application without either, no path", {{40, 1, 7}}, {{7, {nullopt, nullopt}}}, {}, {user(7, nullopt, nullopt)}},
        {"no application, no path: pid alone", {{40, 1, 7}}, {}, {}, {user(7, nullopt, nullopt)}},
        {"sorted by pid", {{40, 1, 900}, {41, 1, 12}, {42, 1, 450}}, {}, {},
         {user(12, nullopt, nullopt), user(450, nullopt, nullopt), user(900, nullopt, nullopt)}},
        {"signed order", {{40, 1, 3}, {41, 1, -2}}, {}, {}, {user(-2, nullopt, nullopt), user(3, nullopt, nullopt)}},
        {"equal pids kept in the system's order", {{40, 1, 9}, {41, 1, 3}, {42, 1, 9}},
         {}, {},
         {user(3, nullopt, nullopt), user(9, nullopt, nullopt), user(9, nullopt, nullopt)}},
        {"object 0 from a shrunk list is skipped", {{0, nullopt, nullopt}, {41, 1, 3}}, {}, {}, {user(3, nullopt, nullopt)}},
    };
    for (const UsersCase& c : cases) {
        SCOPED_TRACE(c.name);
        script(c.objects, c.apps, c.paths);
        EXPECT_EQ(currentMicUsers(), c.expected);
    }
}

TEST(SortByPid, StableForEqualPids) {
    std::vector<MicUser> users = {user(9, nullopt, "first"), user(3, nullopt, "x"),
                                  user(9, nullopt, "second"), user(-1, nullopt, "y"),
                                  user(9, nullopt, "third")};
    sortByPid(users);
    EXPECT_EQ(users, (std::vector<MicUser>{user(-1, nullopt, "y"), user(3, nullopt, "x"),
                                           user(9, nullopt, "first"), user(9, nullopt, "second"),
                                           user(9, nullopt, "third")}));
}

TEST(CurrentMicUsers, ReportOrderDoesNotChangeTheSnapshot) {
    script({{40, 1, 900}, {41, 1, 12}}, {}, {});
    Snapshot first = currentSnapshot();
    fake::setU32List(SYSTEM_OBJECT, SELECTOR_PROCESS_OBJECTS, {41, 40});
    EXPECT_EQ(currentSnapshot(), first);
}

struct DeviceCase {
    const char* name;
    std::optional<uint32_t> defaultInput;
    std::optional<uint32_t> running;
    bool expected;
};

TEST(DefaultInputIsRunning, Cases) {
    const DeviceCase cases[] = {
        {"running", 55, 1, true},
        {"not running", 55, 0, false},
        {"running value other than 1", 55, 2, false},
        {"running state unreadable", 55, nullopt, false},
        {"no default device", 0, 1, false},
        {"default device unreadable", nullopt, 1, false},
    };
    for (const DeviceCase& c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        if (c.defaultInput) fake::setU32(SYSTEM_OBJECT, SELECTOR_DEFAULT_INPUT, *c.defaultInput);
        if (c.running) {
            fake::setU32(55, SELECTOR_DEVICE_RUNNING, *c.running);
            fake::setU32(0, SELECTOR_DEVICE_RUNNING, *c.running);
        }
        EXPECT_EQ(defaultInputIsRunning(), c.expected);
    }
}

TEST(CurrentSnapshot, ListedProcessesMakeItActiveWithoutAskingTheDevice) {
    script({{40, 1, 3}}, {}, {});
    fake::setU32(SYSTEM_OBJECT, SELECTOR_DEFAULT_INPUT, 55);
    fake::setU32(55, SELECTOR_DEVICE_RUNNING, 0);
    EXPECT_EQ(currentSnapshot(), (Snapshot{true, {user(3, nullopt, nullopt)}}));
    for (const fake::Read& r : fake::state().reads) EXPECT_NE(r.selector, SELECTOR_DEFAULT_INPUT);

    script({}, {}, {});
    fake::setU32(SYSTEM_OBJECT, SELECTOR_DEFAULT_INPUT, 55);
    fake::setU32(55, SELECTOR_DEVICE_RUNNING, 1);
    EXPECT_EQ(currentSnapshot(), (Snapshot{true, {}}));
    fake::setU32(55, SELECTOR_DEVICE_RUNNING, 0);
    EXPECT_EQ(currentSnapshot(), (Snapshot{false, {}}));
}

TEST(SnapshotEquality, EveryFieldCounts) {
    const Snapshot base{true, {user(1, "a.b", "A"), user(2, nullopt, "B")}};
    const Snapshot differing[] = {
        {false, base.apps},
        {true, {user(1, "a.b", "A")}},
        {true, {user(1, "a.b", "A"), user(3, nullopt, "B")}},
        {true, {user(1, "a.b", "A2"), user(2, nullopt, "B")}},
        {true, {user(1, "a.b", "A"), user(2, nullopt, nullopt)}},
        {true, {user(1, "a.b", "A"), user(2, "", "B")}},
        {true, {user(2, nullopt, "B"), user(1, "a.b", "A")}},
    };
    EXPECT_EQ(base, (Snapshot{true, {user(1, "a.b", "A"), user(2, nullopt, "B")}}));
    for (const Snapshot& other : differing) EXPECT_NE(base, other);
}

TEST(ProcessName, Cases) {
    const struct {
        const char* path;
        std::optional<std::string> expected;
    } cases[] = {
        {"/usr/bin/arecord", "arecord"},
        {"/Applications/Rec.app/Contents/MacOS/Rec Helper", "Rec Helper"},
        {"/opt/tool/", "tool"},
        {"/opt/tool//", "tool"},
        {"plain", "plain"},
        {"/", "/"},
        {"/bin/caf\xC3\xA9", "caf\xC3\xA9"},
        {"/bin\xFF/x\xFFy\xE2\x82", "x\xEF\xBF\xBDy\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        fake::reset();
        fake::state().paths[42] = c.path;
        EXPECT_EQ(processName(42), c.expected);
    }
    fake::reset();
    EXPECT_EQ(processName(42), nullopt);
}

TEST(RepairUtf8, MaximalSubpartsBecomeOneReplacementEach) {
    const std::string R = "\xEF\xBF\xBD";
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"ascii", "ascii"},
        {"\xF0\x9F\x8E\xA4 mic", "\xF0\x9F\x8E\xA4 mic"},
        {"a\x80" "b", "a" + R + "b"},
        {"\xC0\xAF", R + R},                  // overlong
        {"\xED\xA0\x80", R + R + R},          // surrogate
        {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
        {"\xE2\x82" "x", R + "x"},            // truncated, then more
        {"\xF0\x9F\x8E", R},                  // truncated at the end
    };
    for (const auto& c : cases) {
        EXPECT_EQ(repairUtf8(c.in), c.out) << c.in;
        EXPECT_EQ(isValidUtf8(c.in), c.in == c.out) << c.in;
        EXPECT_TRUE(isValidUtf8(c.out));
    }
}

TEST(SnapshotJson, Cases) {
    const struct {
        Snapshot snapshot;
        std::string json;
    } cases[] = {
        {{false, {}}, R"({"active":false,"apps":[]})"},
        {{true, {}}, R"({"active":true,"apps":[]})"},
        {{true, {user(4211, "test.sample.recorder", "Recorder"), user(5120, nullopt, "recd")}},
         R"({"active":true,"apps":[{"pid":4211,"bundleId":"test.sample.recorder","name":"Recorder"},{"pid":5120,"name":"recd"}]})"},
        {{true, {user(-3, nullopt, nullopt)}}, R"({"active":true,"apps":[{"pid":-3}]})"},
        {{true, {user(1, "", "")}}, R"({"active":true,"apps":[{"pid":1,"bundleId":"","name":""}]})"},
        {{true, {user(1, nullopt, "a/b")}}, R"({"active":true,"apps":[{"pid":1,"name":"a\/b"}]})"},
        {{true, {user(1, nullopt, "q\"b\\t\tn\n\x01\x1F\x7F")}},
         R"({"active":true,"apps":[{"pid":1,"name":"q\"b\\t\tn\n\u0001\u001f)" "\x7F" R"("}]})"},
        {{true, {user(1, "caf\xC3\xA9", "\xE2\x80\xA8\xF0\x9F\x8E\xA4")}},
         "{\"active\":true,\"apps\":[{\"pid\":1,\"bundleId\":\"caf\xC3\xA9\",\"name\":\"\xE2\x80\xA8\xF0\x9F\x8E\xA4\"}]}"},
    };
    for (const auto& c : cases) EXPECT_EQ(snapshotJson(c.snapshot), c.json);
}

}  // namespace
}  // namespace earsentry
