// How a sandboxed application's files are read: Flatpak's key file and
// bubblewrap's information, a snap's control group and the pid namespaces
// of /proc/<pid>/status. The end-to-end tests run a real sandbox.
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "voxtrail/accessibility/atspi/sandbox_linux.h"

namespace voxtrail {
namespace sandbox {
namespace {

// Checks the text readers against small samples of the files they parse, then runs sandboxOf once
// on the test's own process. The reader tests need no sandbox, since the readers take text and
// touch no files. Most use a table of inputs and expected results, where std::nullopt stands for
// an absent answer, and print the input when a case fails. This sample has a key called "name" in
// one group and a commented-out one in another, so that a reader ignoring groups or comments would
// be caught.
const std::string FLATPAK_INFO =
    "[Application]\n"
    "name=org.example.Meeting\n"
    "runtime=runtime/org.freedesktop.Platform/x86_64/23.08\n"
    "\n"
    "[Instance]\n"
    "instance-id=2143576501\n"
    "app-path=/var/lib/flatpak/app/org.example.Meeting/x86_64/stable/abc/files\n"
    "session-bus-proxy=true\n"
    "\n"
    "[Context]\n"
    "shared=network;ipc;\n"
    "sockets=x11;wayland;pulseaudio;\n"
    "# name=commented.Out\n";

TEST(SandboxFiles, KeyFileValuesBelongToTheirGroup) {
    struct Case {
        std::string text;
        const char* group;
        const char* key;
        std::optional<std::string> expected;
    };
    // The last cases cover carriage returns and blanks around the equals sign, a key before any
    // group, an empty value as against a missing one, a header without its closing bracket, and
    // empty text.
    const Case cases[] = {
        {FLATPAK_INFO, "Application", "name", "org.example.Meeting"},
        {FLATPAK_INFO, "Instance", "instance-id", "2143576501"},
        {FLATPAK_INFO, "Instance", "name", std::nullopt},
        {FLATPAK_INFO, "Context", "name", std::nullopt},
        {"[Application]\r\nname = org.example.Spaced \r\n", "Application", "name",
         "org.example.Spaced"},
        {"name=outside\n[Application]\n", "Application", "name", std::nullopt},
        {"[Application]\nname=\n", "Application", "name", ""},
        {"[Application", "Application", "name", std::nullopt},
        {"", "Application", "name", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(keyFileValue(c.text, c.group, c.key), c.expected) << c.text;
}

TEST(SandboxFiles, BubblewrapChildPid) {
    struct Case {
        const char* json;
        std::optional<int32_t> expected;
    };
    // The refused values fail at different steps: 0 is not positive, -3 and "12" in quotes leave
    // no leading digits, 99999999999 overflows 32 bits, and the cut-off text has no colon.
    const Case cases[] = {
        {"{\n    \"child-pid\": 4242,\n    \"cgroup-namespace\": 4026531835\n}\n", 4242},
        {"{\"child-pid\":17}", 17},
        {"{\"pid-namespace\": 4026532871, \"child-pid\" : 9}", 9},
        {"{\"child-pid\": 0}", std::nullopt},
        {"{\"child-pid\": -3}", std::nullopt},
        {"{\"child-pid\": \"12\"}", std::nullopt},
        {"{\"child-pid\": 99999999999}", std::nullopt},
        {"{\"child-pid\"", std::nullopt},
        {"{}", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(bwrapChildPid(c.json), c.expected) << c.json;
}

TEST(SandboxFiles, SnapNameFromTheControlGroup) {
    struct Case {
        const char* cgroup;
        std::optional<std::string> expected;
    };
    // The second sample names the same unit on two lines, and the first line already answers.
    // "snapshot.scope" lacks the dot after "snap", and "snap..scope" has an empty name.
    const Case cases[] = {
        {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/"
         "snap.meeting.meeting-5e3f0c1d-9a1b-4c2d-8e7f-0a1b2c3d4e5f.scope\n",
         "meeting"},
        {"12:pids:/system.slice/snap.meetd.daemon.service\n0::/system.slice/"
         "snap.meetd.daemon.service\n",
         "meetd"},
        {"0::/user.slice/user-1000.slice/session-2.scope\n", std::nullopt},
        {"0::/user.slice/snapshot.scope\n", std::nullopt},
        {"0::/app.slice/snap..scope\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(snapName(c.cgroup), c.expected) << c.cgroup;
}

TEST(SandboxFiles, NamespacePidsOutermostFirst) {
    // The NSpgid line that follows must not add its numbers to the result.
    EXPECT_EQ(namespacePids("Name:\tpython3\nPid:\t5201\nNSpid:\t5201\t2\nNSpgid:\t5200\t1\n"),
              (std::vector<int32_t>{5201, 2}));
    // The field at the very start of the text has no line break before it, which the reader
    // handles apart from the usual case.
    EXPECT_EQ(namespacePids("NSpid:\t77\n"), (std::vector<int32_t>{77}));
    EXPECT_EQ(namespacePids("Name:\tx\nTgid:\t1\n"), std::vector<int32_t>{});
    // The valid 5 is dropped along with the bad word, so no partial list is returned.
    EXPECT_EQ(namespacePids("NSpid:\t5\tx\n"), std::vector<int32_t>{});
}

// Takes the path through both lookups: no Flatpak information in the process's root, then no snap
// unit in its control group. Run inside either kind of sandbox, this test would fail.
TEST(SandboxFiles, ThisProcessIsInNoSandbox) {
    // The tests do not run inside a Flatpak or a snap.
    EXPECT_EQ(sandboxOf(getpid()), std::nullopt);
}

}  // namespace
}  // namespace sandbox
}  // namespace voxtrail
