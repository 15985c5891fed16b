// Which application a process belongs to, as the desktop names it: the
// application's own process, its desktop entry id and the name its entry
// gives. voxtrail finds the same id for the same process by the same rule
// (voxtrail/accessibility/atspi/desktop_linux.cpp), so that a host can hand
// the id earsentry reports to voxtrail unchanged; the two are kept together
// by tests/names_test.py.
//
// The application's own process is the topmost ancestor that runs the same
// executable as the same user (for an interpreter, the same script too): a
// browser records through a helper process of its own (Chromium's audio
// service), started from the browser's executable.
//
// Its desktop entry id, for a process in no sandbox, is the first found of:
// the entry that launched it (GLib puts GIO_LAUNCHED_DESKTOP_FILE and the
// launched pid in the environment of what a menu starts; a process that
// only inherited them from an ancestor is not the one launched); the
// application id in its systemd unit (app[-<launcher>]-<id>[@<x>].service or
// app[-<launcher>]-<id>-<x>.scope, as desktops name what they start), where
// <id>.desktop exists; the first entry, in the order of the data folders,
// whose Exec= or TryExec= program, or whose own id, is the executable's file
// name. An interpreter's file name (python3, perl, ...) says nothing of the
// application, so for one the script's file name stands in its place, and
// without a script nothing is matched by name.
//
// Everything read comes from other processes or from files anyone may put
// in a data folder, so every read is bounded: a few kilobytes of /proc, a
// desktop entry of at most MAX_ENTRY_BYTES, at most MAX_ENTRIES_PER_FOLDER
// entries in each of at most MAX_FOLDERS folders, no symbolic link followed
// out of a folder's listing but the entry itself, and subfolders left alone.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>

#include "earsentry/platform/pulse/audio_linux.h"

namespace earsentry::pulse {

namespace {

constexpr size_t MAX_ENTRY_BYTES = 64 * 1024;
constexpr size_t MAX_ENVIRON_BYTES = 256 * 1024;
constexpr size_t MAX_PROC_TEXT_BYTES = 16 * 1024;
constexpr size_t MAX_ENTRIES_PER_FOLDER = 4096;
constexpr size_t MAX_FOLDERS = 32;
constexpr int MAX_ANCESTORS = 64;
constexpr std::string_view DESKTOP_SUFFIX = ".desktop";
constexpr std::array<std::string_view, 2> BINARY_SUFFIXES = {"-bin", ".bin"};
constexpr std::string_view DELETED_SUFFIX = " (deleted)";
constexpr std::string_view LAUNCHED_FILE = "GIO_LAUNCHED_DESKTOP_FILE=";
constexpr std::string_view LAUNCHED_PID = "GIO_LAUNCHED_DESKTOP_FILE_PID=";
// Executables that run a program named in their arguments; versions
// (python3.11, perl5.36) are the same.
constexpr std::array<std::string_view, 19> INTERPRETERS = {
    "python", "perl", "java", "node", "nodejs", "ruby", "gjs", "lua", "luajit", "php",
    "mono", "dotnet", "bash", "sh", "dash", "zsh", "tclsh", "wish", "guile"};

std::string procFile(const std::string& procRoot, int32_t pid, std::string_view entry) {
    return procRoot + "/" + std::to_string(pid) + "/" + std::string(entry);
}

// At most `limit` bytes of a file; a longer file is cut, which every reader
// here tolerates.
std::optional<std::string> readBounded(const std::string& path, size_t limit) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    if (fstat(fd, &info) != 0 || S_ISDIR(info.st_mode) || S_ISFIFO(info.st_mode)) {
        close(fd);
        return std::nullopt;
    }
    std::string text(limit, '\0');
    size_t filled = 0;
    while (filled < limit) {
        ssize_t n = read(fd, text.data() + filled, limit - filled);
        if (n <= 0) break;
        filled += size_t(n);
    }
    close(fd);
    text.resize(filled);
    return text;
}

std::string_view baseName(std::string_view path) {
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<std::string> executablePath(const std::string& procRoot, int32_t pid) {
    std::array<char, 4096> buffer{};
    ssize_t n = readlink(procFile(procRoot, pid, "exe").c_str(), buffer.data(), buffer.size() - 1);
    if (n <= 0) return std::nullopt;
    std::string path(buffer.data(), size_t(n));
    if (path.ends_with(DELETED_SUFFIX)) path.resize(path.size() - DELETED_SUFFIX.size());
    return path;
}

std::optional<uid_t> ownerOf(const std::string& procRoot, int32_t pid) {
    struct stat info {};
    if (stat(procFile(procRoot, pid, "").c_str(), &info) != 0) return std::nullopt;
    return info.st_uid;
}

int32_t parentOf(const std::string& procRoot, int32_t pid) {
    std::optional<std::string> stat = readBounded(procFile(procRoot, pid, "stat"), 4096);
    if (!stat) return 0;
    // The command name may hold blanks and parentheses; after it come the
    // state and the parent's pid.
    size_t close = stat->rfind(')');
    if (close == std::string::npos) return 0;
    std::string_view rest = std::string_view(*stat).substr(close + 1);
    size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return 0;
    rest = rest.substr(start);
    size_t blank = rest.find(' ');
    if (blank == std::string_view::npos) return 0;
    rest = rest.substr(blank + 1);
    int32_t parent = 0;
    std::from_chars(rest.data(), rest.data() + rest.size(), parent);
    return parent;
}

bool isInterpreter(std::string_view fileName) {
    size_t end = fileName.find_last_not_of("0123456789.");
    if (end == std::string_view::npos) return false;
    std::string_view stem = fileName.substr(0, end + 1);
    return std::find(INTERPRETERS.begin(), INTERPRETERS.end(), stem) != INTERPRETERS.end();
}

// The name the process's program goes by: its executable's file name, or
// for an interpreter the file name of the script it runs (its first
// argument that is no option); absent when there is none. An option that
// takes a value of its own (java's -cp) is not told apart: its value is
// taken for the script.
std::optional<std::string> programName(const std::string& procRoot, int32_t pid) {
    std::optional<std::string> exe = executablePath(procRoot, pid);
    if (!exe) return std::nullopt;
    std::string name(baseName(*exe));
    if (!isInterpreter(name)) return name;
    std::optional<std::string> cmdline =
        readBounded(procFile(procRoot, pid, "cmdline"), MAX_PROC_TEXT_BYTES);
    if (!cmdline) return std::nullopt;
    std::string_view args = *cmdline;
    bool first = true;
    while (!args.empty()) {
        size_t end = args.find('\0');
        std::string_view arg = args.substr(0, end);
        args = end == std::string_view::npos ? std::string_view{} : args.substr(end + 1);
        if (first) {
            first = false;
            continue;
        }
        // "-m module", "-c code", "-e code" and "-" (standard input) name
        // no file; "-jar file" names it; other options are passed over.
        if (arg.empty() || arg == "-" || arg == "-m" || arg == "-c" || arg == "-e")
            return std::nullopt;
        if (arg.front() == '-') continue;
        std::string_view script = baseName(arg);
        if (script.empty() || isInterpreter(script)) return std::nullopt;
        return std::string(script);
    }
    return std::nullopt;
}

std::string_view trimmed(std::string_view s) {
    size_t first = s.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

// The program of an Exec= line: its first word, quotes taken off, after
// any `env` and the assignments that follow it.
std::string execProgram(std::string_view exec) {
    bool afterEnv = false;
    while (true) {
        exec = trimmed(exec);
        if (exec.empty()) return {};
        std::string word;
        size_t at = 0;
        if (exec.front() == '"') {
            at = 1;
            while (at < exec.size() && exec[at] != '"') {
                if (exec[at] == '\\' && at + 1 < exec.size()) ++at;
                word += exec[at++];
            }
            at = std::min(at + 1, exec.size());
        } else {
            at = std::min(exec.find_first_of(" \t"), exec.size());
            word = std::string(exec.substr(0, at));
        }
        exec = exec.substr(at);
        if (baseName(word) == "env") {
            afterEnv = true;
            continue;
        }
        if (afterEnv && (word.find('=') != std::string::npos || word.starts_with("-"))) continue;
        return std::string(baseName(word));
    }
}

struct Entry {
    std::string id;
    std::optional<std::string> name;
    std::string exec;
    std::string tryExec;
    bool usable = false;
};

// The [Desktop Entry] group of an entry's text.
Entry parseEntry(std::string id, std::string_view text) {
    Entry entry;
    entry.id = std::move(id);
    bool inGroup = false;
    bool application = false;
    bool hidden = false;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = trimmed(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            inGroup = line == "[Desktop Entry]";
            continue;
        }
        size_t equals = line.find('=');
        if (!inGroup || equals == std::string_view::npos) continue;
        std::string_view key = trimmed(line.substr(0, equals));
        std::string_view value = trimmed(line.substr(equals + 1));
        if (key == "Type") application = value == "Application";
        if (key == "Hidden") hidden = value == "true";
        if (key == "Name" && !value.empty()) entry.name = std::string(value);
        if (key == "Exec") entry.exec = execProgram(value);
        if (key == "TryExec") entry.tryExec = std::string(baseName(value));
    }
    entry.usable = application && !hidden;
    return entry;
}

std::vector<std::string> applicationFolders() {
    std::vector<std::string> folders;
    const char* home = std::getenv("HOME");
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    if (dataHome && *dataHome == '/') {
        folders.push_back(std::string(dataHome) + "/applications");
    } else if (home && *home == '/') {
        folders.push_back(std::string(home) + "/.local/share/applications");
    }
    const char* dataDirs = std::getenv("XDG_DATA_DIRS");
    std::string_view dirs =
        dataDirs && *dataDirs ? std::string_view(dataDirs) : "/usr/local/share:/usr/share";
    while (!dirs.empty() && folders.size() < MAX_FOLDERS) {
        size_t colon = dirs.find(':');
        std::string_view dir = dirs.substr(0, colon);
        dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
        if (!dir.empty() && dir.front() == '/')
            folders.push_back(std::string(dir) + "/applications");
    }
    return folders;
}

// The entry with this id in the first folder that has one.
std::optional<Entry> entryById(const std::vector<std::string>& folders, std::string_view id) {
    if (id.empty() || id.find('/') != std::string_view::npos || id.front() == '.')
        return std::nullopt;
    for (const std::string& folder : folders) {
        std::string path = folder + "/" + std::string(id) + std::string(DESKTOP_SUFFIX);
        if (std::optional<std::string> text = readBounded(path, MAX_ENTRY_BYTES)) {
            Entry entry = parseEntry(std::string(id), *text);
            return entry.usable ? std::optional<Entry>(entry) : std::nullopt;
        }
    }
    return std::nullopt;
}

// Every entry of the folders, the first of each id only, folder by folder
// and by name within a folder.
std::vector<Entry> allEntries(const std::vector<std::string>& folders) {
    std::vector<Entry> entries;
    std::vector<std::string> seen;
    for (const std::string& folder : folders) {
        DIR* dir = opendir(folder.c_str());
        if (dir == nullptr) continue;
        std::vector<std::string> names;
        while (dirent* item = readdir(dir)) {
            std::string_view name = item->d_name;
            if (name.size() <= DESKTOP_SUFFIX.size() || !name.ends_with(DESKTOP_SUFFIX) ||
                name.front() == '.')
                continue;
            names.emplace_back(name);
            if (names.size() >= MAX_ENTRIES_PER_FOLDER) break;
        }
        closedir(dir);
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            std::string id = name.substr(0, name.size() - DESKTOP_SUFFIX.size());
            if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
            seen.push_back(id);
            std::optional<std::string> text = readBounded(folder + "/" + name, MAX_ENTRY_BYTES);
            if (!text) continue;
            Entry entry = parseEntry(id, *text);
            if (entry.usable) entries.push_back(std::move(entry));
        }
    }
    return entries;
}

std::optional<std::string> environValue(std::string_view environ, std::string_view key) {
    while (!environ.empty()) {
        size_t end = environ.find('\0');
        std::string_view item = environ.substr(0, end);
        environ = end == std::string_view::npos ? std::string_view{} : environ.substr(end + 1);
        if (item.starts_with(key)) return std::string(item.substr(key.size()));
    }
    return std::nullopt;
}

// The entry that launched the process itself.
std::optional<Entry> launchedEntry(const std::string& procRoot, int32_t pid,
                                   const std::vector<std::string>& folders) {
    std::optional<std::string> environ =
        readBounded(procFile(procRoot, pid, "environ"), MAX_ENVIRON_BYTES);
    if (!environ) return std::nullopt;
    std::optional<std::string> file = environValue(*environ, LAUNCHED_FILE);
    std::optional<std::string> launched = environValue(*environ, LAUNCHED_PID);
    if (!file || !launched || *launched != std::to_string(pid)) return std::nullopt;
    std::string_view name = baseName(*file);
    if (!name.ends_with(DESKTOP_SUFFIX) || name.size() == DESKTOP_SUFFIX.size())
        return std::nullopt;
    std::string id(name.substr(0, name.size() - DESKTOP_SUFFIX.size()));
    if (std::optional<std::string> text = readBounded(*file, MAX_ENTRY_BYTES)) {
        Entry entry = parseEntry(id, *text);
        if (entry.usable) return entry;
        return std::nullopt;
    }
    return entryById(folders, id);
}

}  // namespace

std::vector<std::string> unitApplicationIds(std::string_view cgroup) {
    // The unified hierarchy's line is "0::<path>"; the unit is the path's
    // last part.
    std::vector<std::string> ids;
    while (!cgroup.empty()) {
        size_t end = cgroup.find('\n');
        std::string_view line = cgroup.substr(0, end);
        cgroup = end == std::string_view::npos ? std::string_view{} : cgroup.substr(end + 1);
        if (!line.starts_with("0::")) continue;
        std::string_view unit = baseName(line);
        bool service = unit.ends_with(".service");
        if (!unit.starts_with("app-") || (!service && !unit.ends_with(".scope"))) continue;
        unit.remove_suffix(service ? 8 : 6);
        unit.remove_prefix(4);
        if (service) {
            unit = unit.substr(0, unit.find('@'));
        } else {
            size_t dash = unit.rfind('-');
            if (dash == std::string_view::npos) continue;
            unit = unit.substr(0, dash);
        }
        // What remains is [<launcher>-]<id>, a dash of the id written \x2d
        // (or, by some launchers, left as it is): every tail after a dash
        // may be the id, the longest first.
        std::string name;
        for (size_t at = 0; at < unit.size(); ++at) {
            if (unit.substr(at, 4) == "\\x2d") {
                name += '\x01';
                at += 3;
            } else {
                name += unit[at];
            }
        }
        for (size_t at = 0; at != std::string::npos;) {
            std::string id = name.substr(at);
            std::replace(id.begin(), id.end(), '\x01', '-');
            if (!id.empty()) ids.push_back(id);
            size_t dash = name.find('-', at);
            at = dash == std::string::npos ? dash : dash + 1;
        }
        break;
    }
    return ids;
}

int32_t applicationProcess(const std::string& procRoot, int32_t pid) {
    std::optional<std::string> exe = executablePath(procRoot, pid);
    std::optional<uid_t> owner = ownerOf(procRoot, pid);
    if (!exe || !owner) return pid;
    // An interpreter runs one program in a process and another in its
    // child (a Python host starts a Python application): for one, the
    // parent must run the same script too.
    std::optional<std::string> program;
    if (isInterpreter(baseName(*exe))) {
        program = programName(procRoot, pid);
        if (!program) return pid;
    }
    int32_t top = pid;
    for (int step = 0; step < MAX_ANCESTORS; ++step) {
        int32_t parent = parentOf(procRoot, top);
        if (parent <= 1 || parent == top) break;
        if (executablePath(procRoot, parent) != exe || ownerOf(procRoot, parent) != owner) break;
        if (program && programName(procRoot, parent) != program) break;
        top = parent;
    }
    return top;
}

std::optional<DesktopApp> desktopApp(const std::string& procRoot, int32_t pid) {
    std::vector<std::string> folders = applicationFolders();
    std::optional<Entry> found = launchedEntry(procRoot, pid, folders);
    if (!found) {
        if (std::optional<std::string> cgroup =
                readBounded(procFile(procRoot, pid, "cgroup"), MAX_PROC_TEXT_BYTES)) {
            for (const std::string& id : unitApplicationIds(*cgroup)) {
                if ((found = entryById(folders, id))) break;
            }
        }
    }
    if (!found) {
        if (std::optional<std::string> program = programName(procRoot, pid)) {
            // A wrapper script often runs a binary of its own name and a
            // suffix beside it (thunderbird runs thunderbird-bin).
            std::string_view bare = *program;
            for (std::string_view suffix : BINARY_SUFFIXES) {
                if (bare.size() > suffix.size() && bare.ends_with(suffix)) {
                    bare.remove_suffix(suffix.size());
                    break;
                }
            }
            for (Entry& entry : allEntries(folders)) {
                if (entry.exec == *program || entry.tryExec == *program || entry.id == *program ||
                    entry.exec == bare) {
                    found = std::move(entry);
                    break;
                }
            }
        }
    }
    if (!found) return std::nullopt;
    return DesktopApp{found->id, found->name};
}

std::optional<std::string> desktopName(std::string_view id) {
    std::optional<Entry> entry = entryById(applicationFolders(), id);
    return entry ? entry->name : std::nullopt;
}

}  // namespace earsentry::pulse
