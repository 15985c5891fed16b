/* Loaded into voxtrail with LD_PRELOAD by tests/ends_test.py: holds the
 * first call that ends the process (exit, _exit or _Exit) until the host has
 * closed standard input and then, for a few seconds, until another thread
 * asks to end the process too, which ends it at once with its own status.
 * So the parent watch, which ends the process when standard input reaches
 * its end, always acts while a refusal is ending the process: what slow exit
 * handlers make happen now and then is made to happen every time. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <time.h>

/* How long the first call waits for the host, and then for a second call. */
#define HOST_WAIT_MS 60000
#define SECOND_WAIT_S 5

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t secondCame = PTHREAD_COND_INITIALIZER;
static int calls = 0;

static void hold(void) {
    pthread_mutex_lock(&lock);
    int first = calls++ == 0;
    if (!first) {
        pthread_cond_broadcast(&secondCame);
        pthread_mutex_unlock(&lock);
        return;
    }
    pthread_mutex_unlock(&lock);
    /* A pipe whose every writer has closed it reports a hang-up; nothing is
     * read from it, so the parent watch still sees its end. */
    struct pollfd input = {0, 0, 0};
    for (int waited = 0; waited < HOST_WAIT_MS; waited += 100) {
        if (poll(&input, 1, 100) > 0 && (input.revents & (POLLHUP | POLLERR | POLLNVAL))) break;
    }
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += SECOND_WAIT_S;
    pthread_mutex_lock(&lock);
    while (calls < 2) {
        if (pthread_cond_timedwait(&secondCame, &lock, &until) != 0) break;
    }
    pthread_mutex_unlock(&lock);
}

void exit(int status) {
    hold();
    ((void (*)(int))dlsym(RTLD_NEXT, "exit"))(status);
    for (;;) {
    }
}

void _exit(int status) {
    hold();
    ((void (*)(int))dlsym(RTLD_NEXT, "_exit"))(status);
    for (;;) {
    }
}

void _Exit(int status) {
    hold();
    ((void (*)(int))dlsym(RTLD_NEXT, "_Exit"))(status);
    for (;;) {
    }
}
