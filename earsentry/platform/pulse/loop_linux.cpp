// Work queues and their sources on GLib main contexts. The first queue made
// runs on the default main context, in the main loop; every later one gets a
// main context and a thread of its own. A main context dispatches one source
// at a time on the thread that runs it, which makes each queue serial.
#include <errno.h>
#include <glib-unix.h>
#include <glib.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "earsentry/platform/platform.h"

namespace earsentry {

struct QueueImpl {
    std::string label;
    GMainContext* context = nullptr;  // nullptr: the default main context
};

struct SourceImpl {
    GSource* source = nullptr;
    GMainContext* context = nullptr;

    ~SourceImpl() {
        // An attached source stays with the main context, which keeps it
        // running; only one that was never resumed goes away here.
        if (source != nullptr) g_source_unref(source);
    }
};

namespace {

// Same-priority sources dispatch in the order they were attached, so work
// runs in submission order and is not starved by idle-priority sources.
constexpr int WORK_PRIORITY = G_PRIORITY_DEFAULT;
// Used only where the kernel has no process descriptors (older than 5.3): a
// host that exits sees its helper go within a tenth of a second, and a
// kill(pid, 0) ten times a second costs nothing. voxtrail's loop has the
// same fallback with the same interval, written again there, as the two
// programs share no code.
constexpr unsigned PROCESS_POLL_MS = 100;

using Handler = std::function<void()>;

Handler* newHandler(Handler handler) { return new Handler(std::move(handler)); }
void deleteHandler(gpointer data) { delete static_cast<Handler*>(data); }

gboolean runOnce(gpointer data) {
    (*static_cast<Handler*>(data))();
    return G_SOURCE_REMOVE;
}

gboolean runRepeatedly(gpointer data) {
    (*static_cast<Handler*>(data))();
    return G_SOURCE_CONTINUE;
}

gboolean runOnFd(gint, GIOCondition, gpointer data) { return runRepeatedly(data); }
gboolean runOnceOnFd(gint, GIOCondition, gpointer data) { return runOnce(data); }

// A timer on a fixed schedule: the k-th firing is due at start + k *
// interval, whatever time the handlers take, and firings missed while the
// context was busy collapse into one.
struct TimerSource {
    GSource base;
    gint64 startUs;
    gint64 intervalUs;
};

gboolean timerDispatch(GSource* source, GSourceFunc callback, gpointer data) {
    auto* timer = reinterpret_cast<TimerSource*>(source);
    const gint64 now = g_source_get_time(source);
    const gint64 elapsed = now - timer->startUs;
    g_source_set_ready_time(source,
                            timer->startUs + (elapsed / timer->intervalUs + 1) * timer->intervalUs);
    return callback != nullptr ? callback(data) : G_SOURCE_CONTINUE;
}

GSourceFuncs TIMER_FUNCS = {nullptr, nullptr, timerDispatch, nullptr, nullptr, nullptr};

bool mainQueueMade = false;

Source wrap(const Queue& queue, GSource* source, Handler handler, GSourceFunc run) {
    g_source_set_priority(source, WORK_PRIORITY);
    g_source_set_callback(source, run, newHandler(std::move(handler)), deleteHandler);
    auto wrapped = std::make_shared<SourceImpl>();
    wrapped->source = source;
    wrapped->context = queue->context;
    return wrapped;
}

}  // namespace

Queue queueCreate(const char* label) {
    auto queue = std::make_shared<QueueImpl>();
    queue->label = label;
    if (mainQueueMade) {
        // The thread and its context live as long as the process.
        queue->context = g_main_context_new();
        std::thread([context = queue->context] {
            GMainLoop* loop = g_main_loop_new(context, FALSE);
            g_main_loop_run(loop);
        }).detach();
    }
    mainQueueMade = true;
    return queue;
}

void queueAsync(const Queue& queue, std::function<void()> work) {
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, WORK_PRIORITY);
    g_source_set_callback(source, runOnce, newHandler(std::move(work)), deleteHandler);
    g_source_attach(source, queue->context);
    g_source_unref(source);
}

Source timerSource(const Queue& queue, int64_t intervalNs, std::function<void()> handler) {
    GSource* source = g_source_new(&TIMER_FUNCS, sizeof(TimerSource));
    auto* timer = reinterpret_cast<TimerSource*>(source);
    timer->startUs = g_get_monotonic_time();
    timer->intervalUs = std::max<gint64>(1, intervalNs / 1000);
    g_source_set_ready_time(source, timer->startUs + timer->intervalUs);
    return wrap(queue, source, std::move(handler), runRepeatedly);
}

Source processExitSource(const Queue& queue, int32_t pid, std::function<void()> handler) {
    // Called through syscall(): the C library's wrapper header of this
    // release lacks C linkage.
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) {
        // The descriptor stays open for as long as the source may fire, which is
        // the life of the process.
        return wrap(queue, g_unix_fd_source_new(fd, G_IO_IN), std::move(handler),
                    G_SOURCE_FUNC(runOnceOnFd));
    }
    if (errno == ESRCH) {
        // Already gone: report the exit as soon as the source is resumed.
        return wrap(queue, g_idle_source_new(), std::move(handler), runOnce);
    }
    // Without process descriptors, look for the process now and then.
    auto watch = [pid, handler = std::move(handler), fired = false]() mutable {
        if (fired || kill(pid, 0) == 0 || errno != ESRCH) return;
        fired = true;
        handler();
    };
    return wrap(queue, g_timeout_source_new(PROCESS_POLL_MS), std::move(watch), runRepeatedly);
}

Source readSource(const Queue& queue, int fd, std::function<void()> handler) {
    return wrap(queue,
                g_unix_fd_source_new(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR)),
                std::move(handler), G_SOURCE_FUNC(runOnFd));
}

void sourceResume(const Source& source) {
    if (g_source_get_context(source->source) == nullptr) {
        g_source_attach(source->source, source->context);
    }
}

void runMainLoop() {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
}

}  // namespace earsentry
