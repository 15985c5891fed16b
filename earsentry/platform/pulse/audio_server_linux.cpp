// Where both connections look for the server. Inside a session libpulse
// finds it itself ($XDG_RUNTIME_DIR/pulse/native, PULSE_SERVER, client.conf).
// Outside one (root, sudo, cron: no XDG_RUNTIME_DIR) libpulse would look for
// the user's server by making ~/.config/pulse/<machine-id>-runtime, a link
// to a new /tmp/pulse-* folder, and leave both behind. earsentry writes no
// files, so there it names the places itself: the folder of that link when a
// server outside a session made it, then the system-wide server's socket.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>

#include "earsentry/platform/pulse/audio_linux.h"

namespace earsentry::pulse {

namespace {

// Where libpulse looks for the system-wide server, last of all.
constexpr const char* SYSTEM_SOCKET = "/var/run/pulse/native";
// Where libpulse reads the machine's id that names the link, in its order.
constexpr const char* MACHINE_ID_FILES[] = {"/etc/machine-id", "/var/lib/dbus/machine-id"};

std::string envText(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// The machine's id as libpulse takes it: the first id file that has one,
// else the host name.
std::string machineId() {
    for (const char* path : MACHINE_ID_FILES) {
        std::ifstream file(path);
        std::string id;
        if (std::getline(file, id) && !id.empty()) return id;
    }
    char host[HOST_NAME_MAX + 1] = {};
    if (gethostname(host, sizeof host - 1) == 0) return host;
    return "";
}

std::string configHome() {
    if (std::string config = envText("XDG_CONFIG_HOME"); !config.empty()) return config;
    std::string home = envText("HOME");
    if (home.empty()) {
        if (const passwd* user = getpwuid(getuid()); user != nullptr && user->pw_dir != nullptr) {
            home = user->pw_dir;
        }
    }
    return home.empty() ? "" : home + "/.config";
}

// The user's server socket outside a session, read through the link that
// such a server left, without making the link or its folder.
std::string userSocketOutsideSession() {
    std::string config = configHome();
    std::string id = machineId();
    if (config.empty() || id.empty()) return "";
    std::string link = config + "/pulse/" + id + "-runtime";
    char target[PATH_MAX];
    ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    if (length <= 0 || target[0] != '/') return "";
    std::string folder(target, static_cast<size_t>(length));
    struct stat st;
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) return "";
    return folder + "/native";
}

}  // namespace

std::string serverToAsk() {
    if (!envText("PULSE_SERVER").empty() || !envText("XDG_RUNTIME_DIR").empty() ||
        !envText("PULSE_RUNTIME_PATH").empty()) {
        return "";
    }
    std::string servers;
    if (std::string user = userSocketOutsideSession(); !user.empty()) servers = "unix:" + user + " ";
    return servers + "unix:" + SYSTEM_SOCKET;
}

}  // namespace earsentry::pulse
