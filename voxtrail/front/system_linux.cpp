// Placeholder until the GLib backend lands.
#include <chrono>
#include <cstdlib>
#include <unistd.h>

#include "voxtrail/front/system.h"

namespace voxtrail {
struct QueueImpl {};
struct SourceImpl {};
Queue queueCreate(const char*) { return std::make_shared<QueueImpl>(); }
Source timerSource(const Queue&, int64_t, std::function<void()>) { return std::make_shared<SourceImpl>(); }
Source processExitSource(const Queue&, int32_t, std::function<void()>) { return std::make_shared<SourceImpl>(); }
Source readSource(const Queue&, int, std::function<void()>) { return std::make_shared<SourceImpl>(); }
void sourceResume(const Source&) {}
void dispatchMain() { for (;;) pause(); }
double wallClockSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}
void writeStandardError(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = write(2, bytes.data(), bytes.size());
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}
}  // namespace voxtrail
