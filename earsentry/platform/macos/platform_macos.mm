// The platform seam of earsentry over Core Audio, AppKit's running-application
// registry, libproc and libdispatch. Built with ARC: dispatch objects and
// blocks are Objective-C objects, so the strong member of each record holds
// the one reference and gives it back when the record goes.
#import <AppKit/AppKit.h>
#include <CoreAudio/CoreAudio.h>
#include <dispatch/dispatch.h>
#include <fcntl.h>
#include <libproc.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "earsentry/platform/platform.h"

namespace earsentry {

struct QueueImpl {
    dispatch_queue_t queue;
};

// A source must be resumed before its last handle goes: libdispatch treats
// the release of an inactive source as a fatal error. Once resumed it holds a
// reference of its own (see sourceResume).
struct SourceImpl {
    dispatch_source_t source;
};

// The one heap copy of the listener block, made when the listener is made, so
// that a removal names the very block its registration named.
struct ListenerImpl {
    AudioObjectPropertyListenerBlock block;
};

namespace {

// With PIPE_BUF free, a write of at most PIPE_BUF bytes goes through whole.
bool hasRoom(int fd) {
    pollfd ready = {fd, POLLOUT, 0};
    int n;
    do n = poll(&ready, 1, 0);
    while (n < 0 && errno == EINTR);
    return n == 1 && (ready.revents & POLLOUT) && !(ready.revents & (POLLERR | POLLHUP | POLLNVAL));
}

AudioObjectPropertyAddress coreAudioAddress(const PropertyAddress& address) {
    return AudioObjectPropertyAddress{address.selector, address.scope, address.element};
}

dispatch_queue_t queueOf(const Queue& queue) { return queue ? queue->queue : nil; }

Source makeSource(dispatch_source_type_t type, uintptr_t handle, uintptr_t mask, const Queue& queue,
                  std::function<void()> handler) {
    auto source = std::make_shared<SourceImpl>();
    source->source = dispatch_source_create(type, handle, mask, queueOf(queue));
    if (source->source != nil) {
        dispatch_source_set_event_handler(source->source, ^{
          handler();
        });
    }
    return source;
}

std::optional<std::string> utf8(NSString* text) {
    const char* bytes = text.UTF8String;
    if (bytes == nullptr) return std::nullopt;
    return std::string(bytes);
}

}  // namespace

Queue queueCreate(const char* label) {
    auto queue = std::make_shared<QueueImpl>();
    queue->queue = dispatch_queue_create(label, DISPATCH_QUEUE_SERIAL);
    return queue;
}

void queueAsync(const Queue& queue, std::function<void()> work) {
    dispatch_async(queue->queue, ^{
      work();
    });
}

Source timerSource(const Queue& queue, int64_t intervalNs, std::function<void()> handler) {
    // Strict: without it a leeway of 0 is only a wish, and the system may
    // delay the firings of a process it considers in the background (as
    // App Nap does) well beyond the interval; on macOS this poll is what
    // notices a process that starts or stops recording.
    Source source =
        makeSource(DISPATCH_SOURCE_TYPE_TIMER, 0, DISPATCH_TIMER_STRICT, queue, std::move(handler));
    if (source->source != nil) {
        dispatch_source_set_timer(source->source, dispatch_time(DISPATCH_TIME_NOW, intervalNs),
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

void runMainLoop() {
    // The main run loop of the main thread always counts the main dispatch
    // queue as an input, so this parks the thread for good; should it ever
    // return, dispatch_main() parks it, so that the work on the queues goes
    // on.
    @autoreleasepool {
        [[NSRunLoop mainRunLoop] run];
    }
    dispatch_main();
}

OsStatus audioGetPropertyDataSize(AudioObjectId object, const PropertyAddress& address,
                                  uint32_t& size) {
    AudioObjectPropertyAddress a = coreAudioAddress(address);
    UInt32 bytes = 0;
    OSStatus status = AudioObjectGetPropertyDataSize(object, &a, 0, nullptr, &bytes);
    size = bytes;
    return status;
}

OsStatus audioGetPropertyData(AudioObjectId object, const PropertyAddress& address,
                              uint32_t& ioSize, void* buffer) {
    AudioObjectPropertyAddress a = coreAudioAddress(address);
    UInt32 bytes = ioSize;
    OSStatus status = AudioObjectGetPropertyData(object, &a, 0, nullptr, &bytes, buffer);
    ioSize = bytes;
    return status;
}

Listener listenerCreate(std::function<void()> callback) {
    auto listener = std::make_shared<ListenerImpl>();
    listener->block = [^(UInt32, const AudioObjectPropertyAddress*) {
      callback();
    } copy];
    return listener;
}

OsStatus audioAddPropertyListener(AudioObjectId object, const PropertyAddress& address,
                                  const Queue& queue, const Listener& listener) {
    AudioObjectPropertyAddress a = coreAudioAddress(address);
    return AudioObjectAddPropertyListenerBlock(object, &a, queueOf(queue), listener->block);
}

OsStatus audioRemovePropertyListener(AudioObjectId object, const PropertyAddress& address,
                                     const Queue& queue, const Listener& listener) {
    AudioObjectPropertyAddress a = coreAudioAddress(address);
    return AudioObjectRemovePropertyListenerBlock(object, &a, queueOf(queue), listener->block);
}

// Core Audio has no notification for a change of the processes that record,
// so the one-second poll notices it.
void audioObserveClients(const Queue&, std::function<void()>) {}

std::optional<RunningApp> runningApplication(int32_t pid) {
    @autoreleasepool {
        NSRunningApplication* app =
            [NSRunningApplication runningApplicationWithProcessIdentifier:pid];
        if (app == nil) return std::nullopt;
        return RunningApp{utf8(app.bundleIdentifier), utf8(app.localizedName)};
    }
}

std::optional<std::string> processPath(int32_t pid) {
    char buffer[PROC_PIDPATHINFO_MAXSIZE] = {};
    int length = proc_pidpath(pid, buffer, static_cast<uint32_t>(sizeof buffer));
    if (length <= 0) return std::nullopt;
    return std::string(buffer, strnlen(buffer, sizeof buffer));
}

size_t writeWithoutWaiting(int fd, std::string_view bytes) {
    struct stat status {};
    if (fstat(fd, &status) != 0) return 0;
    const auto type = status.st_mode & S_IFMT;
    if (type == S_IFSOCK) {
        // No signal once the reader has gone: the write fails instead.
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

// macOS opens no pipe anew by a name of its descriptor (/dev/fd/N duplicates
// it), so the writes check for room on the shared description.
int descriptorForWriting(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 3); }

}  // namespace earsentry
