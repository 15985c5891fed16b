// Finding the process behind an audio client's claimed pid, on stand-ins for
// /proc built in a temporary directory: each process is a folder with the
// status text, the executable and namespace links, and a root holding the
// Flatpak instance data, as the kernel shows them.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "earsentry/platform/pulse/audio_linux.h"

namespace earsentry::pulse {
namespace {

namespace fs = std::filesystem;

constexpr const char* OWN_NAMESPACE = "pid:[4026531836]";
constexpr const char* SANDBOX_A = "pid:[4026532001]";
constexpr const char* SANDBOX_B = "pid:[4026532002]";
// An executable link that cannot be read, as for another user's process: a
// plain file, which readlink refuses.
constexpr const char* UNREADABLE = "!";

std::string flatpakInfo(const std::string& app) {
    return "[Application]\nname=" + app +
           "\nruntime=runtime/org.example.Platform/x86_64/1\n\n"
           "[Instance]\ninstance-id=1234\n";
}

struct FakeProcess {
    int32_t pid = 0;
    // The NSpid line's fields, outermost first.
    std::string nsPids;
    // The executable's path; empty for a kernel thread, which has none.
    std::string exe;
    std::string ns = OWN_NAMESPACE;
    std::string flatpak;
};

FakeProcess process(int32_t pid, std::string nsPids, std::string exe,
                    std::string ns = OWN_NAMESPACE, std::string flatpak = "") {
    return FakeProcess{pid, std::move(nsPids), std::move(exe), std::move(ns), std::move(flatpak)};
}

// Our own process, in the namespace that /proc belongs to.
const FakeProcess SELF = process(0, "4000", "/usr/bin/earsentry");
const FakeProcess INIT = process(1, "1", "/usr/lib/systemd/systemd");
const FakeProcess KTHREADD = process(2, "2", "");
const FakeProcess HOST_PACAT = process(700, "700", "/usr/bin/pacat");
const FakeProcess SANDBOXED_PACAT =
    process(5001, "5001 2", "/usr/bin/pacat", SANDBOX_A, "org.example.Recorder");
const FakeProcess OTHER_SANDBOXED_PACAT =
    process(5101, "5101 2", "/usr/bin/pacat", SANDBOX_B, "org.example.Other");
const FakeProcess SANDBOX_INIT =
    process(5000, "5000 1", "/usr/bin/bwrap", SANDBOX_A, "org.example.Recorder");

struct ProcRoot {
    fs::path dir;

    explicit ProcRoot(const std::vector<FakeProcess>& processes) {
        char pattern[] = "/tmp/earsentry-proc-XXXXXX";
        dir = mkdtemp(pattern);
        add(SELF, "self");
        for (const FakeProcess& p : processes) add(p, std::to_string(p.pid));
    }
    ~ProcRoot() { fs::remove_all(dir); }

    void add(const FakeProcess& p, const std::string& name) {
        fs::path entry = dir / name;
        fs::create_directories(entry / "ns");
        std::ofstream(entry / "status")
            << "Name:\tx\nTgid:\t" << p.pid << "\nNSpid:\t" << p.nsPids << "\nNSsid:\t1\n";
        if (p.exe == UNREADABLE) {
            std::ofstream(entry / "exe") << "";
        } else if (!p.exe.empty()) {
            fs::create_symlink(p.exe, entry / "exe");
        }
        fs::create_symlink(p.ns, entry / "ns" / "pid");
        fs::create_directories(entry / "root");
        if (!p.flatpak.empty())
            std::ofstream(entry / "root" / ".flatpak-info") << flatpakInfo(p.flatpak);
    }
};

ProcessClaim pulseClaim(int32_t pid, const char* binary = "pacat",
                        std::optional<std::string> appId = std::nullopt) {
    ProcessClaim claim;
    claim.claimedPid = pid;
    if (binary) claim.binary = binary;
    claim.appId = std::move(appId);
    return claim;
}

struct Case {
    const char* what;
    std::vector<FakeProcess> processes;
    ProcessClaim claim;
    std::optional<int32_t> pid;
    std::optional<std::string> flatpakId;
    bool unresolved;
};

TEST(ProcessIdentity, ClaimsAreCheckedAgainstProc) {
    FakeProcess unreadableHost = process(800, "800", UNREADABLE);
    FakeProcess deletedPacat = process(701, "701", "/usr/bin/pacat (deleted)");
    FakeProcess nestedPacat =
        process(5201, "5201 40 2", "/usr/bin/pacat", SANDBOX_B, "org.example.Nested");
    FakeProcess sandboxedOther =
        process(5002, "5002 3", "/usr/bin/peak_recorder", SANDBOX_A, "org.example.Recorder");
    FakeProcess hostShortPid = process(3, "3", "/usr/bin/pacat");
    FakeProcess pacatAsPid1 =
        process(5301, "5301 1", "/usr/bin/pacat", SANDBOX_B, "org.example.Other");
    ProcessClaim native;
    native.claimedPid = 2;
    native.binary = "pw-cat";
    native.serverPid = 5001;
    ProcessClaim nativeWithAppId = native;
    nativeWithAppId.appId = "org.example.FromServer";
    ProcessClaim nativeHost;
    nativeHost.claimedPid = 700;
    nativeHost.serverPid = 700;

    const std::vector<Case> cases = {
        {"an unsandboxed recorder is taken at its word",
         {INIT, HOST_PACAT},
         pulseClaim(700),
         700,
         std::nullopt,
         false},
        {"an executable replaced since it started still matches",
         {deletedPacat},
         pulseClaim(701),
         701,
         std::nullopt,
         false},
        {"a claim without a binary name cannot be checked and stands",
         {HOST_PACAT},
         pulseClaim(700, nullptr),
         700,
         std::nullopt,
         false},
        {"an unreadable executable cannot be checked and stands",
         {unreadableHost},
         pulseClaim(800),
         800,
         std::nullopt,
         false},
        {"pid 2 is a kernel thread outside: the sandboxed process is found",
         {INIT, KTHREADD, SANDBOX_INIT, SANDBOXED_PACAT},
         pulseClaim(2),
         5001,
         "org.example.Recorder",
         false},
        {"pid 1 is init outside",
         {INIT, SANDBOX_INIT, SANDBOXED_PACAT, pacatAsPid1},
         pulseClaim(1),
         5301,
         "org.example.Other",
         false},
        {"a claim that no process outside has",
         {INIT, SANDBOX_INIT, SANDBOXED_PACAT},
         pulseClaim(3),
         std::nullopt,
         std::nullopt,
         true},
        {"the executable tells two sandboxed processes apart",
         {INIT, KTHREADD, SANDBOXED_PACAT, sandboxedOther},
         pulseClaim(3, "peak_recorder"),
         5002,
         "org.example.Recorder",
         false},
        {"two sandboxes with the same claim and executable cannot be told apart",
         {INIT, KTHREADD, SANDBOXED_PACAT, OTHER_SANDBOXED_PACAT},
         pulseClaim(2),
         std::nullopt,
         std::nullopt,
         true},
        {"the application id that the server names tells them apart",
         {INIT, KTHREADD, SANDBOXED_PACAT, OTHER_SANDBOXED_PACAT},
         pulseClaim(2, "pacat", "org.example.Other"),
         5101,
         "org.example.Other",
         false},
        {"a process in a nested namespace is found by its innermost pid",
         {INIT, KTHREADD, nestedPacat},
         pulseClaim(2),
         5201,
         "org.example.Nested",
         false},
        {"a host process of the claimed pid that runs the executable is believed",
         {hostShortPid, SANDBOXED_PACAT},
         pulseClaim(3),
         3,
         std::nullopt,
         false},
        {"a sandboxed process stands before an unreadable host process",
         {process(2, "2", UNREADABLE), SANDBOXED_PACAT},
         pulseClaim(2),
         5001,
         "org.example.Recorder",
         false},
        {"a native client is known by the pid the server saw",
         {KTHREADD, SANDBOXED_PACAT},
         native,
         5001,
         "org.example.Recorder",
         false},
        {"the server's application id stands before the instance data",
         {KTHREADD, SANDBOXED_PACAT},
         nativeWithAppId,
         5001,
         "org.example.FromServer",
         false},
        {"an unsandboxed native client has no Flatpak id",
         {HOST_PACAT},
         nativeHost,
         700,
         std::nullopt,
         false},
        {"no claim at all", {HOST_PACAT}, ProcessClaim{}, std::nullopt, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProcRoot root(c.processes);
        ProcessIdentity identity = identifyProcess(c.claim, root.dir.string());
        EXPECT_EQ(identity.pid, c.pid);
        EXPECT_EQ(identity.flatpakId, c.flatpakId);
        EXPECT_EQ(identity.unresolved, c.unresolved);
    }
}

TEST(ProcessIdentity, NsPidLines) {
    using Pids = std::optional<std::vector<int32_t>>;
    const std::vector<std::pair<std::string, Pids>> cases = {
        {"Name:\tpacat\nNSpid:\t5001\t2\nNSpgid:\t5000\t1\n", std::vector<int32_t>{5001, 2}},
        {"NSpid:\t700\n", std::vector<int32_t>{700}},
        {"NSpid:\t9\t40\t2", std::vector<int32_t>{9, 40, 2}},
        // Kernels before 4.1 have no NSpid line.
        {"Name:\tpacat\nPid:\t700\n", std::nullopt},
        {"NSpid:\t\n", std::nullopt},
        {"NSpid:\t12x\t2\n", std::nullopt},
        {"NSpid:\t-1\n", std::nullopt},
        {"NSpid:\t99999999999\n", std::nullopt},
        {"NSpgid:\t5\nNSpid:\t6\t1\n", std::vector<int32_t>{6, 1}},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parseNsPids(text), expected);
    }
}

// The application ids a systemd unit may name: desktops start an
// application in app[-<launcher>]-<id>[@<x>].service or
// app[-<launcher>]-<id>-<x>.scope, a dash of the id escaped as \x2d.
TEST(ProcessIdentity, UnitApplicationIds) {
    using Ids = std::vector<std::string>;
    const std::vector<std::pair<std::string, Ids>> cases = {
        {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/"
         "app-gnome-org.gnome.Calculator-4242.scope\n",
         Ids{"gnome-org.gnome.Calculator", "org.gnome.Calculator"}},
        {"0::/user.slice/user@1000.service/app.slice/app-org.example.Meeting@3f2a.service\n",
         Ids{"org.example.Meeting"}},
        {"0::/user.slice/user@1000.service/app.slice/"
         "app-flatpak-org.example.Meeting-12.scope",
         Ids{"flatpak-org.example.Meeting", "org.example.Meeting"}},
        {"0::/app.slice/app-kde-gnome\\x2dcalculator-99.scope\n",
         Ids{"kde-gnome-calculator", "gnome-calculator"}},
        // Not an application's unit, or not the unified hierarchy.
        {"0::/user.slice/user-1000.slice/session-2.scope\n", Ids{}},
        {"1:name=systemd:/app.slice/app-foo-1.scope\n", Ids{}},
        {"0::/app.slice/app-nodash.scope\n", Ids{}},
        {"", Ids{}},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(unitApplicationIds(text), expected);
    }
}

TEST(ProcessIdentity, FlatpakInstanceData) {
    using Name = std::optional<std::string>;
    const std::vector<std::pair<std::string, Name>> cases = {
        {flatpakInfo("org.example.Recorder"), "org.example.Recorder"},
        {"# made by flatpak\n[Application]\nname = org.example.Spaced\n", "org.example.Spaced"},
        {"[Runtime]\nname=org.example.Platform\n", std::nullopt},
        {"[Application]\nname=\n", std::nullopt},
        {"[Instance]\ninstance-id=1\n[Application]\nruntime=x\nname=org.example.Late\n",
         "org.example.Late"},
        {"not a key file", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parseFlatpakAppId(text), expected);
    }
}

}  // namespace
}  // namespace earsentry::pulse
