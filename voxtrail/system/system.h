// The system seam of voxtrail: the serial work queues with their timer,
// process and read sources, the main loop, the clocks and the standard-error
// handle. One backend is linked into each binary: system_macos.mm
// (libdispatch), system_linux.cpp (GLib main loop), system_fake.cpp in tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace voxtrail {

struct QueueImpl;
using Queue = std::shared_ptr<QueueImpl>;
struct SourceImpl;
using Source = std::shared_ptr<SourceImpl>;

// A serial queue: handlers of sources made on it run one at a time. On Linux
// the first queue made is served by dispatchMain, on the main thread; on
// macOS every queue is a serial dispatch queue, served by the system's
// threads. Handlers of different queues may run at the same time, so a
// handler on one queue runs while one on another is blocked.
Queue queueCreate(const char* label);

// A repeating timer on `queue`: first firing at once, then at start + k *
// interval with no leeway. Firings that fall due while a handler runs merge
// into one. Delivers nothing until resumed.
Source timerSource(const Queue& queue, int64_t intervalNs, std::function<void()> handler);
// Fires once when process `pid` exits.
Source processExitSource(const Queue& queue, int32_t pid, std::function<void()> handler);
// Fires whenever descriptor `fd` is readable (end of file included).
Source readSource(const Queue& queue, int fd, std::function<void()> handler);
void sourceResume(const Source& source);

// Parks the main thread for good in the loop that serves the main queue and
// the platform's own events.
[[noreturn]] void dispatchMain();

// Seconds since the Unix epoch, with at least millisecond resolution.
double wallClockSeconds();
// Seconds on a clock that only moves forward, from an unspecified start, for
// deadlines: the wall clock can be set back or forward while a deadline runs.
double monotonicSeconds();

// Hands one log line, ending in a line feed, to standard error without ever
// waiting for it (passLine of error_lines.h): a line that standard error
// cannot take at once is dropped, and the count said before the next one.
void writeStandardError(std::string_view bytes);

// What --help says a command's <bundleId> names on this platform: one or more
// lines, each ending in a line feed.
std::string_view targetArgumentHelp();

}  // namespace voxtrail
