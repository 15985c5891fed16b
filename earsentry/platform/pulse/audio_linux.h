// What the files of earsentry's audio backend on Linux share below the
// platform seam. The backend answers the audio object properties, their
// listeners and the client registry from a mirror of a PulseAudio server (or
// PipeWire's pulse server) kept current by a subscription. Each file has one
// job:
//
// - audio_linux.cpp: the seam's operations, and the private main context
//   that libpulse runs on, with the bounded wait of the first read;
// - audio_connection_linux.cpp: the main connection, its subscription and
//   reconnection, and the client property that shows what is listened to;
// - audio_streams_linux.cpp: the second connection, on which streams are
//   described, and what is known when a description breaks it;
// - audio_mirror_linux.cpp: the mirror brought up to date from the server's
//   answers and events, the grace period of a stream that stops reading its
//   microphone, and the listeners and observers told once it settles;
// - audio_answers_linux.cpp: the audio objects derived from the mirror, the
//   grouping of clients into processes, and the property values;
// - audio_sandbox_linux.cpp: the process behind a client, whose claimed pid
//   may come from another pid namespace (a Flatpak sandbox), checked
//   against /proc;
// - audio_desktop_linux.cpp: the application a process belongs to, as the
//   desktop names it: its own process and its desktop entry.
//
// Objects. The system object is 1; each source is a device whose id is its
// server index plus DEVICE_ID_BASE, and each client that owns source outputs
// is a process object whose id is its index plus PROCESS_ID_BASE, so that
// devices and processes never share an id and no id is 0 or 1.
//
// Everything here runs on the one thread that runs the default main context.
#pragma once

#include <glib.h>
#include <pulse/glib-mainloop.h>
#include <pulse/pulseaudio.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "earsentry/platform/platform.h"

namespace earsentry {

struct ListenerImpl {
    std::function<void()> callback;
};

namespace pulse {

inline constexpr AudioObjectId DEVICE_ID_BASE = 0x100;
inline constexpr AudioObjectId PROCESS_ID_BASE = 0x40000000;

// Reconnection backoff: the first retry comes quickly, later ones double up to
// the cap. The cap keeps a returning server noticed within a second while a
// missing one costs one failed connect per interval.
inline constexpr pa_usec_t RETRY_FIRST_US = 100 * 1000;
inline constexpr pa_usec_t RETRY_MAX_US = 500 * 1000;

// The stream connection's request for the list of all streams, told apart
// from a request for one stream by an index that no stream has.
inline constexpr uint32_t LIST_REQUEST = PA_INVALID_INDEX;

struct SourceRecord {
    std::string name;
    bool isMonitor = false;
    pa_source_state_t state = PA_SOURCE_INVALID_STATE;
};

// What a client says about its process, and what the server adds.
struct ProcessClaim {
    // application.process.id, as the client counts it.
    std::optional<int32_t> claimedPid;
    // application.process.binary: the file name of its executable.
    std::optional<std::string> binary;
    // pipewire.sec.pid, for a native PipeWire client only: the pid that
    // PipeWire read off the client's own connection.
    std::optional<int32_t> serverPid;
    // pipewire.access.portal.app_id: the Flatpak application that PipeWire
    // found behind the connection.
    std::optional<std::string> appId;
    bool operator==(const ProcessClaim&) const = default;
};

// The process a client belongs to, as far as /proc lets it be told.
struct ProcessIdentity {
    // A pid in our own namespace, or absent when none can be trusted.
    std::optional<int32_t> pid;
    // The Flatpak application id, for a sandboxed process.
    std::optional<std::string> flatpakId;
    // The claim came from another pid namespace and no single process there
    // could be found for it; worth another look once the processes change.
    bool unresolved = false;
    // The desktop entry id of a process in no sandbox, and the name that
    // the entry (for a Flatpak application, the entry of its id) gives.
    std::optional<std::string> desktopId;
    std::optional<std::string> desktopName;
};

struct ClientRecord {
    // The pid the client is listed under: its identity's.
    std::optional<int32_t> pid;
    std::optional<std::string> applicationId;
    std::optional<std::string> applicationName;
    ProcessClaim claim;
    ProcessIdentity identity;
};

struct StreamRecord {
    uint32_t source = PA_INVALID_INDEX;
    uint32_t client = PA_INVALID_INDEX;
    bool corked = false;
    bool levelMeter = false;
};

// A stream as it was just before it stopped reading its source: it left,
// moved to another source, or stopped counting as a recording (corked, say),
// or its source stopped running under it. It is held for a short grace
// period, during which it still stands for what it was, so that a stream
// that the server moves between microphones (which PipeWire shows as a
// stream corked for a moment, or gone and back, or as its old microphone
// going idle a few milliseconds before the stream is shown on the new one)
// never looks like a recording that stopped.
struct HeldStream {
    uint32_t index = PA_INVALID_INDEX;
    StreamRecord stream;
    // Whether it counted as a recording when it stopped.
    bool recording = false;
    // Held because its source stopped running while it still read it, not
    // because the stream itself changed. Such a hold ends with its grace
    // period: a stream that then moves is held anew by the move, and one that
    // stays on a microphone that stays stopped has really stopped recording.
    bool sourceStopped = false;
    // When it was first held, and when the grace period ends, on the
    // monotonic clock.
    gint64 sinceUs = 0;
    gint64 untilUs = 0;
};

struct Mirror {
    bool loaded = false;
    std::string defaultSourceName;
    // Whether the server is PipeWire's pulse server, which sets the
    // pipewire.* properties of a client itself. Asked for before the clients
    // at every connection, so it is known when their descriptions arrive.
    bool pipewireServer = false;
    std::map<uint32_t, SourceRecord> sources;
    std::map<uint32_t, ClientRecord> clients;
    std::map<uint32_t, StreamRecord> streams;
    // Streams that exist but whose description cannot be read: the server
    // answers for them with a property longer than libpulse accepts, which
    // costs the connection that asked.
    std::set<uint32_t> unreadableStreams;
    // The last list of streams broke off at such a stream, so there may be
    // streams that the mirror does not know.
    bool streamsIncomplete = false;
    // Held streams, oldest first.
    std::vector<HeldStream> held;
    // Clients that have left while a held stream still names them; they stay
    // in `clients` until no held stream does.
    std::set<uint32_t> departedClients;
};

struct Registration {
    AudioObjectId object = 0;
    PropertyAddress address;
    Queue queue;
    Listener listener;
};

struct Observer {
    Queue queue;
    std::function<void()> onChange;
};

// What changed since the last delivery of notifications.
struct Pending {
    bool everything = false;
    bool defaultDevice = false;
    bool clients = false;
    std::set<AudioObjectId> devices;
};

// ---- shared state ------------------------------------------------------

inline pa_glib_mainloop* mainloop = nullptr;
inline pa_context* context = nullptr;
inline pa_usec_t retryDelay = RETRY_FIRST_US;
// Info requests sent and not yet answered, on both connections.
// Notifications wait until it is 0, so that listeners see the state after a
// burst of events, not halfway.
inline int outstanding = 0;
inline Mirror mirror;
inline Pending pending;
inline std::vector<Registration> registrations;
inline std::vector<Observer> observers;
inline std::string publishedWatching;

// Streams are described on a connection of their own: a stream whose
// description libpulse refuses ends the connection that asked for it, and
// that must not take the subscription and everything else with it.
inline pa_context* streamContext = nullptr;
inline pa_time_event* streamRetryTimer = nullptr;
inline pa_usec_t streamRetryDelay = RETRY_FIRST_US;
// The requests sent on it and not yet answered, oldest first: a stream index
// or LIST_REQUEST. The server answers in order, so the oldest one is the
// one whose answer broke the connection.
inline std::deque<uint32_t> streamRequests;
// Requests to send once the stream connection is ready.
inline std::set<uint32_t> streamsToFetch;
// Whether the first list of streams of this server connection has ended,
// whole or broken off; the mirror is not loaded before.
inline bool streamsListed = false;
// The streams named by the list under way, and those removed meanwhile,
// whose entries in an answer written before their removal are stale.
inline std::set<uint32_t> listedNow;
inline std::set<uint32_t> removedDuringList;

// ---- derived values (audio_answers_linux.cpp) --------------------------

std::optional<std::string> propText(const pa_proplist* props, const char* key);
// A decimal 32-bit number under `key`.
std::optional<int32_t> propPid(const pa_proplist* props, const char* key);
AudioObjectId deviceId(uint32_t sourceIndex);
std::optional<uint32_t> sourceIndexOf(AudioObjectId object);
AudioObjectId defaultDevice();
// A stream that records from a microphone on behalf of someone.
bool isRealRecording(const StreamRecord& stream);
bool sourceHasStreams(uint32_t sourceIndex);
bool ownsStreams(uint32_t clientIndex);
bool recordsInput(uint32_t clientIndex);
// The values of one property as 32-bit words, or absent when the object or
// the property does not exist.
std::optional<std::vector<uint32_t>> propertyValues(AudioObjectId object, uint32_t selector);

// ---- the process behind a client (audio_sandbox_linux.cpp) -------------

// The claim of a client's properties.
ProcessClaim processClaim(const pa_proplist* props, bool pipewireServer);
// Checks a claim against the processes under `procRoot` (/proc but in
// tests) and finds the process that made it.
ProcessIdentity identifyProcess(const ProcessClaim& claim, const std::string& procRoot = "/proc");
// The pids of a /proc/<pid>/status text's NSpid line, outermost first;
// absent without a well-formed one.
std::optional<std::vector<int32_t>> parseNsPids(std::string_view status);
// The [Application] name= of a Flatpak instance's .flatpak-info.
std::optional<std::string> parseFlatpakAppId(std::string_view info);

// ---- the application behind a process (audio_desktop_linux.cpp) -------
struct DesktopApp {
    std::string id;
    std::optional<std::string> name;
};
// The application's own process: the topmost ancestor of `pid` that runs
// the same executable as the same user; `pid` itself when none does.
int32_t applicationProcess(const std::string& procRoot, int32_t pid);
// The desktop entry of the application whose own process is `pid`, for a
// process in no sandbox.
std::optional<DesktopApp> desktopApp(const std::string& procRoot, int32_t pid);
// The Name= of the entry with this id.
std::optional<std::string> desktopName(std::string_view id);
// The application ids that a /proc/<pid>/cgroup text's systemd unit may
// name, the likeliest first.
std::vector<std::string> unitApplicationIds(std::string_view cgroup);

// ---- the mirror (audio_mirror_linux.cpp) -------------------------------

// Delivers once the mirror has settled: every request answered.
void deliverWhenSettled();
// Tells every listener and observer that is due, now.
void deliver();
void settle();
void requestDone();
void track(pa_operation* operation);
void streamsChanged();
// Holds a stream, as it was `before`, when it stops reading its source: it
// is gone (no `after`), on another source, or no longer a recording.
void holdStream(uint32_t index, const StreamRecord& before,
                const std::optional<StreamRecord>& after);
// Holds the recordings on a source that has stopped running while they
// still read it.
void holdRecordingsOn(uint32_t sourceIndex);
// Ends every grace period at once, for a server that has gone.
void releaseHolds();
void onServerInfo(pa_context* c, const pa_server_info* info, void*);
void onSourceInfo(pa_context* c, const pa_source_info* info, int eol, void*);
void onClientInfo(pa_context* c, const pa_client_info* info, int eol, void*);
void onEvent(pa_context* c, pa_subscription_event_type_t type, uint32_t index, void*);

// ---- the stream connection (audio_streams_linux.cpp) -------------------

// Asks the stream connection for one stream, or for the list of all; while
// it is not ready, the request waits for it.
void requestStreams(uint32_t index);
void connectStreams();
// Closes the stream connection and forgets everything about it, for a
// server that has gone.
void resetStreams();

// ---- the main connection (audio_connection_linux.cpp) ------------------

void connect();
// The servers both connections ask for, as pa_context_connect takes them;
// empty where libpulse finds the server itself without leaving files
// (audio_server_linux.cpp).
std::string serverToAsk();
// pa_context_connect on the server that serverToAsk names.
int connectContext(pa_context* c);
void publishWatching();

}  // namespace pulse
}  // namespace earsentry
