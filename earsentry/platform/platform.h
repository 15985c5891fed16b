// The platform seam of earsentry: the audio system's property reads and
// listeners, the running-application registry, the executable path of a
// process, and the serial work queue with its sources. One backend is linked
// into each binary: platform_macos.mm (Core Audio, AppKit, libproc,
// libdispatch); on Linux the audio_*_linux.cpp files (PulseAudio client API,
// sharing audio_linux.h) with loop_linux.cpp (the GLib default main
// context); platform_fake.cpp in tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

// The addresses that earsentry reads. Every property it uses lives in the
// global scope on the main element, so only the selector varies.

// Packs four ASCII characters big-endian, the first one in the top byte.
constexpr uint32_t fourCharCode(const char (&code)[5]) {
    return (uint32_t{static_cast<unsigned char>(code[0])} << 24) |
           (uint32_t{static_cast<unsigned char>(code[1])} << 16) |
           (uint32_t{static_cast<unsigned char>(code[2])} << 8) |
           uint32_t{static_cast<unsigned char>(code[3])};
}

inline constexpr AudioObjectId UNKNOWN_OBJECT = 0;
inline constexpr AudioObjectId SYSTEM_OBJECT = 1;

inline constexpr uint32_t SCOPE_GLOBAL = fourCharCode("glob");
inline constexpr uint32_t ELEMENT_MAIN = 0;

// On the system object: the default input device's object id, 0 when there is none.
inline constexpr uint32_t SELECTOR_DEFAULT_INPUT = fourCharCode("dIn ");
// On a device: 1 while any client runs it.
inline constexpr uint32_t SELECTOR_DEVICE_RUNNING = fourCharCode("gone");
// On the system object: one object id per client process.
inline constexpr uint32_t SELECTOR_PROCESS_OBJECTS = fourCharCode("prs#");
// On a process object: 1 while the process runs audio input.
inline constexpr uint32_t SELECTOR_PROCESS_RUNNING_INPUT = fourCharCode("piri");
// On a process object: its process id, signed.
inline constexpr uint32_t SELECTOR_PROCESS_PID = fourCharCode("ppid");

constexpr PropertyAddress globalAddress(uint32_t selector) {
    return PropertyAddress{selector, SCOPE_GLOBAL, ELEMENT_MAIN};
}

// Work queues and sources. Each queue runs its work one item at a time, in
// submission order; work on two queues may run at the same time. On Linux
// the first queue made is the one that runMainLoop runs; on macOS every
// queue is a serial dispatch queue, served by the system's threads, never
// by the main thread.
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
// Parks the main thread in the main run loop; on Linux returns only if the
// loop ends, on macOS never.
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

// Writes to `fd` without waiting, leaving the flags of its open file
// description alone (it is the host's, shared): a socket with the call's own
// don't-wait flag, a pipe, a terminal or another device at most PIPE_BUF
// bytes at a time and only while it reports room, a regular file as usual.
// Answers the bytes taken; a descriptor that fails or whose reader has gone
// takes none, and raises no signal.
size_t writeWithoutWaiting(int fd, std::string_view bytes);

// A descriptor of what `fd` is now, for writeWithoutWaiting: where the
// platform can make one, an open file description of its own that does not
// block (for a pipe on Linux), so that no other writer can fill the pipe
// between the check for room and the write; else a duplicate; -1 for none.
int descriptorForWriting(int fd);

}  // namespace earsentry
