// The in-memory system that the tests link in place of the real event loop:
// a settable clock, captured standard error, and sources that only record
// how they were made so that a test can fire their handlers itself.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "voxtrail/system/system.h"

namespace voxtrail {

struct QueueImpl {
    std::string label;
};

struct SourceImpl {
    enum class Kind { timer, processExit, read } kind = Kind::timer;
    // The queue whose handlers it runs on.
    Queue queue;
    int64_t intervalNs = 0;
    int32_t pid = 0;
    int fd = -1;
    bool resumed = false;
    std::function<void()> handler;
};

namespace fake {

void resetSystem();
void setClock(double secondsSinceEpoch);
void advanceClock(double seconds);
// Makes every reading of the clock move it on by `seconds` afterwards, so that
// code measuring its own duration sees time pass; 0 stops it.
void setClockStep(double seconds);
// Everything written to standard error since the last reset.
std::string& capturedStandardError();
// Every source made since the last reset, in order.
std::vector<Source>& sources();
// Every queue made since the last reset, in order.
std::vector<Queue>& queues();

}  // namespace fake
}  // namespace voxtrail
