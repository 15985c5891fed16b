// The system seam of voxtrail over libdispatch, Foundation's main run loop,
// Core Foundation's clock and the standard-error descriptor. Built with
// ARC: dispatch objects are Objective-C objects, so the strong member of each
// record holds the one reference and gives it back when the record goes.
#include <CoreFoundation/CoreFoundation.h>
#import <Foundation/Foundation.h>
#include <dispatch/dispatch.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>
#include <utility>

#include "voxtrail/system/error_lines.h"
#include "voxtrail/system/system.h"

namespace voxtrail {

struct QueueImpl {
    dispatch_queue_t queue;
};

// A source must be resumed before its last handle goes: libdispatch treats
// the release of an inactive source as a fatal error. Once resumed it holds a
// reference of its own (see sourceResume).
struct SourceImpl {
    dispatch_source_t source;
};

namespace {

Source makeSource(dispatch_source_type_t type, uintptr_t handle, uintptr_t mask, const Queue& queue,
                  std::function<void()> handler) {
    auto source = std::make_shared<SourceImpl>();
    source->source = dispatch_source_create(type, handle, mask, queue->queue);
    if (source->source != nil) {
        dispatch_source_set_event_handler(source->source, ^{
          handler();
        });
    }
    return source;
}

// With PIPE_BUF free, a write of at most PIPE_BUF bytes goes through whole.
bool hasRoom(int fd) {
    pollfd ready = {fd, POLLOUT, 0};
    int n;
    do n = poll(&ready, 1, 0);
    while (n < 0 && errno == EINTR);
    return n == 1 && (ready.revents & POLLOUT) && !(ready.revents & (POLLERR | POLLHUP | POLLNVAL));
}

// Writes without waiting and without touching the flags of the host's open
// file description: a socket with the call's own don't-wait flag (and no
// signal once its reader has gone), a pipe, a terminal or another device at
// most PIPE_BUF bytes at a time while it reports room, a regular file as
// usual. Answers the bytes taken.
size_t writeWithoutWaiting(int fd, std::string_view bytes) {
    struct stat status = {};
    if (fstat(fd, &status) != 0) return 0;
    const auto type = status.st_mode & S_IFMT;
    if (type == S_IFSOCK) {
        const int on = 1;
        (void)setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
    }
    size_t taken = 0;
    while (taken < bytes.size()) {
        const std::string_view rest = bytes.substr(taken);
        ssize_t n;
        if (type == S_IFSOCK) {
            n = send(fd, rest.data(), rest.size(), MSG_DONTWAIT);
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

}  // namespace

Queue queueCreate(const char* label) {
    auto queue = std::make_shared<QueueImpl>();
    queue->queue = dispatch_queue_create(label, DISPATCH_QUEUE_SERIAL);
    return queue;
}

Source timerSource(const Queue& queue, int64_t intervalNs, std::function<void()> handler) {
    // Strict: without it a leeway of 0 is only a wish, and the system may
    // delay the firings of a process it considers in the background (as
    // App Nap does) by far more than a poll's interval, so that lines would
    // reach the host late.
    Source source =
        makeSource(DISPATCH_SOURCE_TYPE_TIMER, 0, DISPATCH_TIMER_STRICT, queue, std::move(handler));
    if (source->source != nil) {
        dispatch_source_set_timer(source->source, dispatch_time(DISPATCH_TIME_NOW, 0),
                                  static_cast<uint64_t>(intervalNs), 0);
    }
    return source;
}

Source processExitSource(const Queue& queue, int32_t pid, std::function<void()> handler) {
    return makeSource(DISPATCH_SOURCE_TYPE_PROC, static_cast<uintptr_t>(pid), DISPATCH_PROC_EXIT,
                      queue, std::move(handler));
}

Source readSource(const Queue& queue, int fd, std::function<void()> handler) {
    return makeSource(DISPATCH_SOURCE_TYPE_READ, static_cast<uintptr_t>(fd), 0, queue,
                      std::move(handler));
}

void sourceResume(const Source& source) {
    if (!source || source->source == nil) return;
    // No source is ever cancelled, so a resumed source lives as long as the
    // process, whether or not a handle to it is kept (as an attached source of
    // a GLib main loop does): this one retain is never given back.
    (void)CFBridgingRetain(source->source);
    dispatch_resume(source->source);
}

void dispatchMain() {
    // The main run loop, not dispatch_main(): AppKit updates the list of
    // running applications, which the watch asks on every tick, only while the
    // main run loop turns in a common mode, and a process that never turns it
    // keeps seeing the list of its start. The main run loop of the main thread
    // also serves the main dispatch queue and always counts it as an input, so
    // it does not return; should it ever, dispatch_main() parks the thread.
    @autoreleasepool {
        [[NSRunLoop mainRunLoop] run];
    }
    dispatch_main();
}

std::string_view targetArgumentHelp() {
    return "<bundleId>: the application's bundle identifier, the CFBundleIdentifier of its\n"
           "Info.plist (for example com.example.Meeting); osascript -e 'id of app \"Meeting\"'\n"
           "prints it.\n";
}

double wallClockSeconds() { return CFAbsoluteTimeGetCurrent() + kCFAbsoluteTimeIntervalSince1970; }

// The clock that keeps counting while the machine sleeps, so that a deadline
// set before a sleep has passed after it.
double monotonicSeconds() { return double(clock_gettime_nsec_np(CLOCK_MONOTONIC)) / 1e9; }

void writeStandardError(std::string_view bytes) {
    // Lines come from the ticks' queue and the parent watch's; the lock keeps
    // them whole and in order and is never held while waiting.
    static std::mutex lock;
    static ErrorLines lines;
    std::lock_guard<std::mutex> holding(lock);
    passLine(lines, bytes,
             [](std::string_view rest) { return writeWithoutWaiting(STDERR_FILENO, rest); });
}

}  // namespace voxtrail
