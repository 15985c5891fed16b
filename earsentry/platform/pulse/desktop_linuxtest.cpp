// The application a process belongs to, as the desktop names it, on
// stand-ins for /proc and for the data folders built in a temporary
// directory: each process is a folder with its stat line (for its parent),
// its executable link, its arguments, environment and control group.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "earsentry/platform/pulse/audio_linux.h"

namespace earsentry::pulse {
namespace {

namespace fs = std::filesystem;

struct FakeProcess {
    int32_t pid = 0;
    int32_t parent = 1;
    std::string exe;
    // Arguments and environment, NUL-separated as the kernel gives them.
    std::string cmdline;
    std::string environ;
    std::string cgroup = "0::/user.slice/user-1000.slice/session-2.scope\n";
};

FakeProcess fakeProcess(int32_t pid, int32_t parent, std::string exe, std::string cmdline,
                        std::string environ = "",
                        std::string cgroup = "0::/user.slice/user-1000.slice/session-2.scope\n") {
    return FakeProcess{
        pid, parent, std::move(exe), std::move(cmdline), std::move(environ), std::move(cgroup)};
}

std::string nul(std::initializer_list<std::string> parts) {
    std::string joined;
    for (const std::string& part : parts) joined += part + '\0';
    return joined;
}

struct Desktop {
    fs::path dir;
    std::string savedHome, savedDirs;
    bool hadHome = false, hadDirs = false;

    Desktop(const std::vector<FakeProcess>& processes,
            const std::vector<std::pair<std::string, std::string>>& entries) {
        char pattern[] = "/tmp/earsentry-desktop-XXXXXX";
        dir = mkdtemp(pattern);
        for (const FakeProcess& p : processes) {
            fs::path entry = dir / "proc" / std::to_string(p.pid);
            fs::create_directories(entry);
            std::ofstream(entry / "stat") << p.pid << " (x) S " << p.parent << " 1 1 0\n";
            fs::create_symlink(p.exe, entry / "exe");
            std::ofstream(entry / "cmdline") << p.cmdline;
            std::ofstream(entry / "environ") << p.environ;
            std::ofstream(entry / "cgroup") << p.cgroup;
        }
        fs::create_directories(dir / "data" / "applications");
        for (const auto& [id, text] : entries)
            std::ofstream(dir / "data" / "applications" / (id + ".desktop")) << text;
        if (const char* v = getenv("XDG_DATA_HOME")) hadHome = true, savedHome = v;
        if (const char* v = getenv("XDG_DATA_DIRS")) hadDirs = true, savedDirs = v;
        setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        // No folder of the machine's own.
        setenv("XDG_DATA_DIRS", (dir / "none").c_str(), 1);
    }
    ~Desktop() {
        if (hadHome)
            setenv("XDG_DATA_HOME", savedHome.c_str(), 1);
        else
            unsetenv("XDG_DATA_HOME");
        if (hadDirs)
            setenv("XDG_DATA_DIRS", savedDirs.c_str(), 1);
        else
            unsetenv("XDG_DATA_DIRS");
        fs::remove_all(dir);
    }
    std::string proc() const { return (dir / "proc").string(); }
    std::string entryPath(const std::string& id) const {
        return (dir / "data" / "applications" / (id + ".desktop")).string();
    }
};

std::string entry(const std::string& name, const std::string& rest) {
    return "[Desktop Entry]\nType=Application\nName=" + name + "\n" + rest;
}

const FakeProcess SHELL = fakeProcess(10, 1, "/usr/bin/bash", nul({"bash"}));
const FakeProcess HOST_PYTHON =
    fakeProcess(11, 1, "/usr/bin/python3.11", nul({"python3", "/opt/host/run.py"}));

TEST(DesktopApp, TheApplicationsOwnProcess) {
    Desktop d(
        {SHELL, HOST_PYTHON, fakeProcess(20, 10, "/usr/lib/chromium/chromium", nul({"chromium"})),
         fakeProcess(21, 20, "/usr/lib/chromium/chromium", nul({"chromium", "--type=zygote"})),
         fakeProcess(22, 21, "/usr/lib/chromium/chromium", nul({"chromium", "--type=utility"})),
         fakeProcess(30, 11, "/usr/bin/python3.11", nul({"python3", "/usr/bin/gajim"})),
         fakeProcess(31, 30, "/usr/bin/python3.11", nul({"python3", "/usr/bin/gajim"})),
         fakeProcess(32, 11, "/usr/bin/python3.11", nul({"python3", "-c", "pass"}))},
        {});
    const std::vector<std::pair<int32_t, int32_t>> cases = {
        {22, 20},  // a browser's helper: the browser, below the shell
        {20, 20},
        {10, 10},
        // A Python application started by a Python host is its own, and
        // its child running the same script is part of it.
        {30, 30},
        {31, 30},
        {32, 32},
        // A process that /proc does not show stands for itself.
        {99, 99},
    };
    for (const auto& [pid, own] : cases) EXPECT_EQ(applicationProcess(d.proc(), pid), own) << pid;
}

TEST(DesktopApp, EntriesInTheOrderTheyAreLookedFor) {
    const std::vector<std::pair<std::string, std::string>> entries = {
        {"org.example.Launched", entry("Launched", "Exec=launched\n")},
        {"org.example.Unit", entry("By Unit", "Exec=something-else\n")},
        {"org.example.Meet", entry("Meet", "Exec=env GDK_BACKEND=x11 \"/opt/meet/meetapp\" %U\n")},
        {"org.example.Tried", entry("Tried", "Exec=wrapper --run\nTryExec=/usr/bin/tried\n")},
        {"zoomish", entry("Zoomish", "Exec=launcher\n")},
        {"org.example.Gajim", entry("Gajim", "Exec=gajim\n")},
        {"python3.11", entry("Python", "Exec=python3.11\n")},
        {"org.example.Hidden", entry("Hidden", "Exec=hiddenapp\nHidden=true\n")},
        {"org.example.Link", "[Desktop Entry]\nType=Link\nName=Link\nExec=linkapp\n"},
        {"mailer", entry("Mailer", "Exec=/usr/bin/mailer %u\n")},
    };
    const std::string launchedFile =
        "GIO_LAUNCHED_DESKTOP_FILE=/nowhere/applications/org.example.Launched.desktop";
    std::vector<FakeProcess> processes = {
        SHELL,
        // Launched from a menu: GLib's variables name this very process.
        fakeProcess(40, 10, "/opt/launched/bin", nul({"bin"}),
                    nul({"HOME=/h", launchedFile, "GIO_LAUNCHED_DESKTOP_FILE_PID=40"})),
        // Started from a terminal that a menu launched: inherited, not its.
        fakeProcess(41, 10, "/opt/meet/meetapp", nul({"meetapp"}),
                    nul({launchedFile, "GIO_LAUNCHED_DESKTOP_FILE_PID=7"})),
        fakeProcess(
            42, 10, "/usr/bin/someapp", nul({"someapp"}), "",
            "0::/user.slice/user@1000.service/app.slice/app-gnome-org.example.Unit-42.scope\n"),
        // A unit whose id has no entry names nothing.
        fakeProcess(
            43, 10, "/usr/bin/unknown", nul({"unknown"}), "",
            "0::/user.slice/user@1000.service/app.slice/app-gnome-org.example.None-43.scope\n"),
        fakeProcess(44, 10, "/usr/bin/tried", nul({"tried"})),
        fakeProcess(45, 10, "/usr/bin/zoomish", nul({"zoomish"})),
        fakeProcess(46, 10, "/usr/bin/python3.11", nul({"python3", "-OO", "/usr/bin/gajim"})),
        fakeProcess(47, 10, "/usr/bin/python3.11", nul({"python3", "-m", "http.server"})),
        fakeProcess(48, 10, "/usr/bin/python3.11", nul({"python3.11"})),
        fakeProcess(49, 10, "/usr/bin/hiddenapp", nul({"hiddenapp"})),
        fakeProcess(50, 10, "/usr/bin/linkapp", nul({"linkapp"})),
        // The binary that a wrapper script runs.
        fakeProcess(51, 10, "/usr/lib/mailer/mailer-bin", nul({"mailer-bin"})),
    };
    Desktop d(processes, entries);
    // The launched file's own path is read where it is; one that cannot be
    // read is found by its id in the data folders.
    struct Case {
        int32_t pid;
        std::optional<std::string> id;
        std::optional<std::string> name;
    };
    const Case cases[] = {
        {40, "org.example.Launched", "Launched"},
        {41, "org.example.Meet", "Meet"},
        {42, "org.example.Unit", "By Unit"},
        {43, std::nullopt, std::nullopt},
        {44, "org.example.Tried", "Tried"},
        {45, "zoomish", "Zoomish"},
        // An interpreter by its script; without one, by nothing, not even
        // by an entry of the interpreter's own name.
        {46, "org.example.Gajim", "Gajim"},
        {47, std::nullopt, std::nullopt},
        {48, std::nullopt, std::nullopt},
        {49, std::nullopt, std::nullopt},
        {50, std::nullopt, std::nullopt},
        {51, "mailer", "Mailer"},
        {10, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        std::optional<DesktopApp> app = desktopApp(d.proc(), c.pid);
        EXPECT_EQ(app ? std::optional(app->id) : std::nullopt, c.id) << c.pid;
        EXPECT_EQ(app ? app->name : std::nullopt, c.name) << c.pid;
    }
    EXPECT_EQ(desktopName("org.example.Meet"), "Meet");
    EXPECT_EQ(desktopName("../escape"), std::nullopt);
}

}  // namespace
}  // namespace earsentry::pulse
