// The run of earsentry: start-up, the listener on the default input device,
// the one-second poll, the parent and standard-input watches, and the
// evaluation that writes a line whenever the snapshot changes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "earsentry/monitor/snapshot.h"
#include "earsentry/platform/platform.h"

namespace earsentry {

inline constexpr const char* QUEUE_LABEL = "app.corvelle.earsentry";
inline constexpr const char* WATCH_QUEUE_LABEL = "app.corvelle.earsentry.watch";
inline constexpr int64_t POLL_INTERVAL_NS = 1'000'000'000;
// How long the end of the process waits, at most, for a line that is being
// written to finish.
inline constexpr int64_t END_WAIT_MS = 500;
// How long the end waits, at most, for the first line to begin: the first
// line comes first, but a first reading of the audio system that stalls must
// not keep the process from ending.
inline constexpr int64_t FIRST_LINE_WAIT_MS = 2000;

// Set up once at start; after that touched only by work on `queue`.
struct MonitorState {
    AudioObjectId systemObject = 0;
    std::optional<Snapshot> lastEmitted;
    Queue queue;
    // Runs the parent and input watches, apart from `queue`, so that a write
    // to a standard output that nobody reads cannot hold them up.
    Queue watchQueue;
    // Registered on `watchedDevice`; the same object is handed to every
    // registration and every removal, so that a removal undoes exactly the
    // registration it names.
    Listener listener;
    // Registered on the system object for the whole run.
    Listener defaultInputListener;
    AudioObjectId watchedDevice = 0;
    PropertyAddress deviceRunningAddress;
    PropertyAddress defaultInputAddress;
    Source poll;
    int32_t parentPid = 0;
    std::FILE* output = nullptr;
};

MonitorState& monitorState();

// Makes the queue, the two listener objects and the addresses; registers
// nothing.
void setUpMonitorState(std::FILE* output);

// Moves `listener` to the current default input device: off the old one
// first, onto the new one unless there is none. A failed read changes
// nothing.
void rebindDefaultInputListener();

// Writes the current snapshot as one line when it differs from the last one
// handed to output, and always the first time.
void emitIfChanged();

// Ends the process with status 0 at once, from any thread, leaving no half
// line behind while the host reads: the first line is waited for up to
// FIRST_LINE_WAIT_MS to begin, and a line being written gets END_WAIT_MS to
// finish.
[[noreturn]] void endProcess();

// Ends the process when `parentPid` exits; no watch for an id below 2.
void watchParent(int32_t parentPid);
// Ends the process when `fd`, if it is a pipe or a connected stream socket,
// reaches its end or fails; bytes read from it are dropped.
void watchInput(int fd);

// Start-up in full, up to but not including the main loop, watching the
// parent and standard input. The parent is read first of all, so that one
// that exits during start-up is not missed. The watches are in place from
// the start, so that a first line stuck in a full pipe cannot keep them
// from ending the process; the end lets the first line come first
// (endProcess). With `guardErrors`, what libraries write to standard error
// goes through guardStandardError (error_lines.h) from then on.
void startMonitor(std::FILE* output, bool guardErrors = false);
// The same with the parent and input descriptor given.
void startMonitorWatching(std::FILE* output, int32_t parentPid, int inputFd,
                          bool guardErrors = false);

// What --help prints on standard output.
inline constexpr const char* HELP =
    "usage: earsentry\n"
    "       earsentry --help | --version\n"
    "\n"
    "Prints one JSON line at start and one on every change: whether audio input is\n"
    "active and which processes record from it, e.g.\n"
    "  "
    "{\"active\":true,\"apps\":[{\"pid\":4211,\"bundleId\":\"org.example.Recorder\",\"name\":"
    "\"rec\"}]}\n"
    "Runs until its parent exits or its piped standard input ends; other arguments\n"
    "are ignored.\n";

// The plain text that --version or --help (the first argument, exactly) asks
// for; absent for every other argument list, which earsentry ignores.
std::optional<std::string> optionAnswer(int argc, const char* const* argv);

// The program: the answer to --version or --help, else start-up and then the
// main loop. Returns 0 should the loop end.
int runEarsentry(int argc, const char* const* argv);

}  // namespace earsentry
