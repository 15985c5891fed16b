// The system backend on the GLib main loop. The accessibility backend talks
// to its bus through the default main context, so the first queue made (the
// watch's ticks) is that same context: its handlers run on the main thread
// inside dispatchMain, one at a time, which makes it serial without any lock.
// Every later queue gets a main context and a thread of its own, so that its
// handlers run while a tick is blocked in a request to an application that
// does not answer.
#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "voxtrail/system/error_lines.h"
#include "voxtrail/system/stderr_linux.h"
#include "voxtrail/system/system.h"

namespace voxtrail {

struct QueueImpl {
    std::string label;
    GMainContext* context = nullptr;
};

struct SourceImpl {
    enum class Kind {
        // Repeats on the fixed schedule start + k * interval.
        timer,
        // Fires once, as soon as it is resumed.
        once,
        // Polls a process that could not be opened as a descriptor.
        exitPoll,
        // Watches a descriptor: standard input, or a process descriptor.
        descriptor,
    };
    Kind kind = Kind::timer;
    GSource* source = nullptr;
    GMainContext* context = nullptr;
    std::function<void()> handler;
    // Monotonic microseconds of the first deadline, and the period.
    int64_t startUs = 0;
    int64_t intervalUs = 0;
    int32_t pid = 0;
    // A process descriptor that this source owns and closes; -1 for none.
    int ownedFd = -1;
    // Fire at most once (a process exit).
    bool single = false;
    bool fired = false;
    bool attached = false;
};

namespace {

// A process that cannot be opened as a descriptor (a kernel older than 5.3)
// is checked this often: a host that exits sees its helper go within a
// tenth of a second, and a kill(pid, 0) ten times a second costs nothing.
// earsentry's loop has the same fallback with the same interval, written
// again there, as the two programs share no code.
constexpr int64_t EXIT_POLL_INTERVAL_US = 100'000;

int openProcessDescriptor(int32_t pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u));
}

// Runs the handler of a source; a single-shot source runs it only once.
gboolean runHandler(SourceImpl* impl) {
    if (impl->single) {
        if (impl->fired) return G_SOURCE_REMOVE;
        impl->fired = true;
    }
    impl->handler();
    return impl->single ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

// A GSource that knows its owner, for the sources woken by their ready time.
struct TimedSource {
    GSource base;
    SourceImpl* owner;
};

gboolean dispatchTimed(GSource* source, GSourceFunc, gpointer) {
    SourceImpl* impl = reinterpret_cast<TimedSource*>(source)->owner;
    switch (impl->kind) {
        case SourceImpl::Kind::timer: {
            // The next deadline is the first point of the schedule after now,
            // set before the handler runs: a handler that overruns it finds
            // the source ready again at once, and every deadline it missed
            // merges into that one firing instead of queueing up.
            int64_t now = g_get_monotonic_time();
            int64_t k = (now - impl->startUs) / impl->intervalUs + 1;
            g_source_set_ready_time(source, impl->startUs + k * impl->intervalUs);
            return runHandler(impl);
        }
        case SourceImpl::Kind::exitPoll:
            g_source_set_ready_time(source, g_get_monotonic_time() + EXIT_POLL_INTERVAL_US);
            if (kill(impl->pid, 0) == -1 && errno == ESRCH) return runHandler(impl);
            return G_SOURCE_CONTINUE;
        case SourceImpl::Kind::once:
        case SourceImpl::Kind::descriptor:
            break;
    }
    return runHandler(impl);
}

// A source woken by its ready time alone, with no descriptor of its own.
GSourceFuncs TIMED_FUNCS = {nullptr, nullptr, dispatchTimed, nullptr, nullptr, nullptr};

gboolean descriptorReady(gint, GIOCondition, gpointer data) {
    return runHandler(static_cast<SourceImpl*>(data));
}

void releaseSource(SourceImpl* impl) {
    if (impl->source) {
        g_source_destroy(impl->source);
        g_source_unref(impl->source);
    }
    if (impl->ownedFd >= 0) close(impl->ownedFd);
    delete impl;
}

Source makeSource(const Queue& queue, SourceImpl::Kind kind, std::function<void()> handler) {
    Source source(new SourceImpl{}, releaseSource);
    source->kind = kind;
    source->context = queue->context;
    source->handler = std::move(handler);
    return source;
}

void makeTimed(SourceImpl& impl) {
    impl.source = g_source_new(&TIMED_FUNCS, sizeof(TimedSource));
    reinterpret_cast<TimedSource*>(impl.source)->owner = &impl;
}

void makeDescriptor(SourceImpl& impl, int fd) {
    impl.source =
        g_unix_fd_source_new(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
    g_source_set_callback(impl.source, G_SOURCE_FUNC(descriptorReady), &impl, nullptr);
}

int64_t nowUs() { return g_get_monotonic_time(); }

bool mainQueueMade = false;

}  // namespace

Queue queueCreate(const char* label) {
    auto queue = std::make_shared<QueueImpl>();
    queue->label = label;
    if (!mainQueueMade) {
        mainQueueMade = true;
        queue->context = g_main_context_default();
        return queue;
    }
    // The context and its thread live as long as the process: no queue is
    // ever taken down, as no source is ever cancelled.
    queue->context = g_main_context_new();
    std::thread([context = queue->context] {
        g_main_context_push_thread_default(context);
        for (;;) g_main_context_iteration(context, TRUE);
    }).detach();
    return queue;
}

Source timerSource(const Queue& queue, int64_t intervalNs, std::function<void()> handler) {
    Source source = makeSource(queue, SourceImpl::Kind::timer, std::move(handler));
    // The schedule starts now, as a timer whose first deadline is "now".
    source->startUs = nowUs();
    source->intervalUs = intervalNs / 1000 > 0 ? intervalNs / 1000 : 1;
    makeTimed(*source);
    return source;
}

Source processExitSource(const Queue& queue, int32_t pid, std::function<void()> handler) {
    int fd = openProcessDescriptor(pid);
    int error = errno;
    Source source;
    if (fd >= 0) {
        source = makeSource(queue, SourceImpl::Kind::descriptor, std::move(handler));
        source->ownedFd = fd;
        makeDescriptor(*source, fd);
    } else if (error == ESRCH) {
        // The process is already gone: its exit is reported at once.
        source = makeSource(queue, SourceImpl::Kind::once, std::move(handler));
        makeTimed(*source);
    } else {
        // Process descriptors are missing (an old kernel) or forbidden (a
        // sandbox): fall back to asking now and then whether the process
        // still exists. A process that has exited but is not yet reaped
        // still counts as alive this way.
        source = makeSource(queue, SourceImpl::Kind::exitPoll, std::move(handler));
        source->pid = pid;
        makeTimed(*source);
    }
    source->single = true;
    return source;
}

Source readSource(const Queue& queue, int fd, std::function<void()> handler) {
    Source source = makeSource(queue, SourceImpl::Kind::descriptor, std::move(handler));
    makeDescriptor(*source, fd);
    return source;
}

void sourceResume(const Source& source) {
    if (!source || source->attached) return;
    source->attached = true;
    switch (source->kind) {
        case SourceImpl::Kind::timer:
            g_source_set_ready_time(source->source, source->startUs);
            break;
        case SourceImpl::Kind::once:
        case SourceImpl::Kind::exitPoll:
            g_source_set_ready_time(source->source, 0);
            break;
        case SourceImpl::Kind::descriptor:
            break;
    }
    g_source_attach(source->source, source->context);
}

void dispatchMain() {
    for (;;) g_main_context_iteration(nullptr, TRUE);
}

std::string_view targetArgumentHelp() {
    return "<bundleId>: the application's name on the accessibility bus, its executable's file "
           "name\n"
           "or its bundle identifier.\n";
}

double wallClockSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

double monotonicSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

namespace {

// Where standard error really goes, and the pipe that stands in for it once
// foreign output is routed; the text of an unfinished foreign line waits in
// `foreignLine`. Lines come from the ticks, from the drain of the pipe and
// from GLib's log, which any thread may call: `lock` keeps them whole and in
// order, and is never held while waiting, as nothing here waits.
struct ErrorRoute {
    std::mutex lock;
    int target = STDERR_FILENO;
    int foreign = -1;
    std::string foreignLine;
    std::vector<std::string> quietPrefixes;
    ErrorLines lines;
};

ErrorRoute& errorRoute() {
    static ErrorRoute route;
    return route;
}

// With PIPE_BUF free, a write of at most PIPE_BUF bytes goes through whole.
bool hasRoom(int fd) {
    pollfd ready = {fd, POLLOUT, 0};
    int n;
    do n = poll(&ready, 1, 0);
    while (n < 0 && errno == EINTR);
    return n == 1 && (ready.revents & POLLOUT) && !(ready.revents & (POLLERR | POLLHUP | POLLNVAL));
}

size_t writeTarget(std::string_view bytes) {
    return writeWithoutWaiting(errorRoute().target, bytes);
}

void writePrefixed(std::string_view text) {
    for (const std::string& prefix : errorRoute().quietPrefixes)
        if (text.starts_with(prefix)) return;
    std::string line(LOG_PREFIX);
    line.append(text);
    if (line.back() != '\n') line.push_back('\n');
    passLine(errorRoute().lines, line, writeTarget);
}

// Hands on every complete foreign line waiting in the pipe; at the end of the
// process, the unfinished one too.
void drainForeign(bool final) {
    ErrorRoute& route = errorRoute();
    if (route.foreign < 0) return;
    char buffer[4096];
    for (;;) {
        ssize_t n = read(route.foreign, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        route.foreignLine.append(buffer, static_cast<size_t>(n));
    }
    size_t start = 0;
    for (size_t end; (end = route.foreignLine.find('\n', start)) != std::string::npos;
         start = end + 1)
        writePrefixed(std::string_view(route.foreignLine).substr(start, end - start + 1));
    route.foreignLine.erase(0, start);
    if (final && !route.foreignLine.empty()) {
        writePrefixed(route.foreignLine);
        route.foreignLine.clear();
    }
}

GLogWriterOutput logWriter(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
    // Debug and informational messages stay as quiet as GLib keeps them by
    // default.
    const char* domain = nullptr;
    for (gsize i = 0; i < count; ++i)
        if (std::string_view(fields[i].key) == "GLIB_DOMAIN")
            domain = static_cast<const char*>(fields[i].value);
    if (g_log_writer_default_would_drop(level, domain)) return G_LOG_WRITER_HANDLED;
    for (gsize i = 0; i < count; ++i) {
        if (std::string_view(fields[i].key) != "MESSAGE") continue;
        std::string_view message = fields[i].length < 0
                                       ? std::string_view(static_cast<const char*>(fields[i].value))
                                       : std::string_view(static_cast<const char*>(fields[i].value),
                                                          static_cast<size_t>(fields[i].length));
        std::lock_guard<std::mutex> holding(errorRoute().lock);
        drainForeign(false);
        writePrefixed(message);
    }
    return G_LOG_WRITER_HANDLED;
}

void printHandler(const gchar* text) {
    std::lock_guard<std::mutex> holding(errorRoute().lock);
    drainForeign(false);
    writePrefixed(text);
}

}  // namespace

size_t writeWithoutWaiting(int fd, std::string_view bytes) {
    struct stat status = {};
    if (fstat(fd, &status) != 0) return 0;
    const auto type = status.st_mode & S_IFMT;
    size_t taken = 0;
    while (taken < bytes.size()) {
        const std::string_view rest = bytes.substr(taken);
        ssize_t n;
        if (type == S_IFSOCK) {
            n = send(fd, rest.data(), rest.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        } else if (type == S_IFREG) {
            n = write(fd, rest.data(), rest.size());
        } else {
            if (!hasRoom(fd)) break;
            n = write(fd, rest.data(), std::min<size_t>(rest.size(), PIPE_BUF));
        }
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        taken += static_cast<size_t>(n);
    }
    return taken;
}

int descriptorForWriting(int fd) {
    struct stat status = {};
    if (fstat(fd, &status) == 0 && (status.st_mode & S_IFMT) == S_IFIFO) {
        // Opening a pipe by its name in /proc makes a new open file
        // description of that same pipe, with flags of its own.
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        const int own = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (own >= 0) return own;
    }
    return fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

void quietForeignLines(std::string_view prefix) {
    std::lock_guard<std::mutex> holding(errorRoute().lock);
    errorRoute().quietPrefixes.emplace_back(prefix);
}

void routeForeignOutput() {
    ErrorRoute& route = errorRoute();
    std::lock_guard<std::mutex> holding(route.lock);
    if (route.foreign >= 0) return;
    g_log_set_writer_func(logWriter, nullptr, nullptr);
    // Standard output carries JSON lines only, so GLib's print goes to the
    // log as well.
    g_set_print_handler(printHandler);
    g_set_printerr_handler(printHandler);

    int target = descriptorForWriting(STDERR_FILENO);
    int ends[2];
    if (target < 0) return;
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        close(target);
        return;
    }
    // A library that writes more than the pipe holds before the next drain
    // loses the rest instead of blocking the program.
    if (dup2(ends[1], STDERR_FILENO) < 0) {
        close(target);
        close(ends[0]);
        close(ends[1]);
        return;
    }
    close(ends[1]);
    route.target = target;
    route.foreign = ends[0];
    g_unix_fd_add(
        route.foreign, G_IO_IN,
        [](gint, GIOCondition, gpointer) -> gboolean {
            std::lock_guard<std::mutex> draining(errorRoute().lock);
            drainForeign(false);
            return G_SOURCE_CONTINUE;
        },
        nullptr);
    std::atexit([] {
        std::lock_guard<std::mutex> ending(errorRoute().lock);
        drainForeign(true);
        finishLine(errorRoute().lines, writeTarget);
    });
}

void writeStandardError(std::string_view bytes) {
    std::lock_guard<std::mutex> holding(errorRoute().lock);
    drainForeign(false);
    passLine(errorRoute().lines, bytes, writeTarget);
}

}  // namespace voxtrail
