// The platform seam of earsentry: the audio system's property reads and
// listeners, the running-application registry, the executable path of a
// process, and the serial work queue with its sources. One backend is linked
// into each binary: platform_macos.mm (Core Audio, AppKit, libproc,
// libdispatch); on Linux audio_linux.cpp (PulseAudio client API) with
// loop_linux.cpp (the GLib default main context); platform_fake.cpp in tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace earsentry {

using AudioObjectId = uint32_t;
using OsStatus = int32_t;

inline constexpr OsStatus NO_ERR = 0;
// Any failure; callers never tell failures apart.
inline constexpr OsStatus STATUS_FAILED = 0x77686f3f;  // 'who?', an unknown object

struct PropertyAddress {
    uint32_t selector = 0;
    uint32_t scope = 0;
    uint32_t element = 0;
};

// Work queues and sources. Each queue runs its work one item at a time, in
// submission order; work on two queues may run at the same time. The first
// queue made is the one that runMainLoop runs.
struct QueueImpl;
using Queue = std::shared_ptr<QueueImpl>;
struct SourceImpl;
using Source = std::shared_ptr<SourceImpl>;

Queue queueCreate(const char* label);
void queueAsync(const Queue& queue, std::function<void()> work);
// Repeating timer: first firing after `intervalNs`, then every `intervalNs`,
// no leeway. Delivers nothing until resumed.
Source timerSource(const Queue& queue, int64_t intervalNs, std::function<void()> handler);
Source processExitSource(const Queue& queue, int32_t pid, std::function<void()> handler);
Source readSource(const Queue& queue, int fd, std::function<void()> handler);
void sourceResume(const Source& source);
// Parks the main thread in the main run loop; returns only if the loop ends.
void runMainLoop();

// Audio property access. `ioSize` is the buffer's size on the way in and the
// number of bytes written on the way out.
OsStatus audioGetPropertyDataSize(AudioObjectId object, const PropertyAddress& address,
                                  uint32_t& size);
OsStatus audioGetPropertyData(AudioObjectId object, const PropertyAddress& address,
                              uint32_t& ioSize, void* buffer);

// A property listener: one callback object made once and used for every
// registration and every removal, so that a removal names the same object as
// the registration it undoes.
struct ListenerImpl;
using Listener = std::shared_ptr<ListenerImpl>;
Listener listenerCreate(std::function<void()> callback);
OsStatus audioAddPropertyListener(AudioObjectId object, const PropertyAddress& address,
                                  const Queue& queue, const Listener& listener);
OsStatus audioRemovePropertyListener(AudioObjectId object, const PropertyAddress& address,
                                     const Queue& queue, const Listener& listener);

// Calls `onChange` on `queue` whenever the set of recording streams or of
// their client processes changes, for platforms that can tell; a platform
// that cannot never calls it and the one-second poll notices instead.
void audioObserveClients(const Queue& queue, std::function<void()> onChange);

// Running-application registry by process id.
struct RunningApp {
    std::optional<std::string> bundleIdentifier;
    std::optional<std::string> localizedName;
};
std::optional<RunningApp> runningApplication(int32_t pid);

// The executable path of a process: the bytes the platform wrote, up to the
// first zero byte, or absent on failure.
std::optional<std::string> processPath(int32_t pid);

}  // namespace earsentry
