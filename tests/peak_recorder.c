/* Recorders of the earsentry tests that parecord cannot play:
 *   peak_recorder peak [source]    a level meter, as a volume-control window
 *                                   opens on every source (PA_STREAM_PEAK_DETECT)
 *   peak_recorder corked [source]  a recording stream that is opened corked
 *                                   and never started
 *   peak_recorder twice [source]   one process that records over two
 *                                   connections of its own
 *   peak_recorder helper [source]  an application that records in a helper
 *                                   process of its own, as a browser does: it
 *                                   forks, the child records, and the parent
 *                                   ends it when signalled
 * It runs until it is signalled and writes nothing. */
#include <pulse/pulseaudio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <stdio.h>
#include <string.h>

static pa_stream_flags_t flags;
static int levelMeter;
static const char* device;

static void onRead(pa_stream* stream, size_t length, void* userdata) {
    (void)length;
    (void)userdata;
    const void* data;
    size_t n;
    while (pa_stream_readable_size(stream) > 0 && pa_stream_peek(stream, &data, &n) == 0) {
        pa_stream_drop(stream);
    }
}

static void onContextState(pa_context* context, void* userdata) {
    pa_mainloop_api* api = userdata;
    switch (pa_context_get_state(context)) {
        case PA_CONTEXT_READY: {
            /* A 25 Hz float meter: pipewire-pulse 0.3.65 crashes on a meter
             * opened at 8 kHz S16LE. */
            pa_sample_spec meterSpec = {PA_SAMPLE_FLOAT32NE, 25, 1};
            pa_sample_spec recordSpec = {PA_SAMPLE_S16LE, 44100, 2};
            pa_stream* stream = pa_stream_new(context, levelMeter ? "level meter" : "recording",
                                              levelMeter ? &meterSpec : &recordSpec, NULL);
            pa_stream_set_read_callback(stream, onRead, NULL);
            if (levelMeter) {
                pa_buffer_attr attr = {(uint32_t)-1, (uint32_t)-1, (uint32_t)-1, (uint32_t)-1,
                                       sizeof(float)};
                pa_stream_connect_record(stream, device, &attr, flags | PA_STREAM_ADJUST_LATENCY);
            } else {
                pa_stream_connect_record(stream, device, NULL, flags);
            }
            break;
        }
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            api->quit(api, 1);
            break;
        default:
            break;
    }
}

static void onSignal(pa_mainloop_api* api, pa_signal_event* event, int sig, void* userdata) {
    (void)event;
    (void)sig;
    (void)userdata;
    api->quit(api, 0);
}

int main(int argc, char** argv) {
    if (argc < 2) return 64;
    int connections = 1;
    const char* name = "corked recorder";
    if (strcmp(argv[1], "peak") == 0) {
        flags = PA_STREAM_PEAK_DETECT | PA_STREAM_DONT_MOVE;
        levelMeter = 1;
        name = "level meter";
    } else if (strcmp(argv[1], "corked") == 0) {
        flags = PA_STREAM_START_CORKED;
    } else if (strcmp(argv[1], "twice") == 0) {
        flags = PA_STREAM_NOFLAGS;
        connections = 2;
        name = "two";
    } else if (strcmp(argv[1], "helper") == 0) {
        flags = PA_STREAM_NOFLAGS;
        name = "helper recorder";
        sigset_t ending;
        sigemptyset(&ending);
        sigaddset(&ending, SIGTERM);
        sigaddset(&ending, SIGINT);
        sigprocmask(SIG_BLOCK, &ending, NULL);
        pid_t child = fork();
        if (child < 0) return 1;
        if (child > 0) {
            int sig = 0;
            sigwait(&ending, &sig);
            kill(child, SIGTERM);
            waitpid(child, NULL, 0);
            return 0;
        }
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() == 1) return 0;
        sigprocmask(SIG_UNBLOCK, &ending, NULL);
    } else {
        return 64;
    }
    device = argc > 2 ? argv[2] : NULL;
    pa_mainloop* loop = pa_mainloop_new();
    pa_mainloop_api* api = pa_mainloop_get_api(loop);
    pa_signal_init(api);
    pa_signal_new(SIGTERM, onSignal, NULL);
    pa_signal_new(SIGINT, onSignal, NULL);
    pa_context* contexts[2] = {NULL, NULL};
    for (int i = 0; i < connections; ++i) {
        contexts[i] = pa_context_new(api, name);
        pa_context_set_state_callback(contexts[i], onContextState, api);
        if (pa_context_connect(contexts[i], NULL, PA_CONTEXT_NOAUTOSPAWN, NULL) < 0) return 1;
    }
    int status = 0;
    pa_mainloop_run(loop, &status);
    for (int i = 0; i < connections; ++i) pa_context_unref(contexts[i]);
    pa_signal_done();
    pa_mainloop_free(loop);
    return status;
}
