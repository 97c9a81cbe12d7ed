/*
 * The guest's half of the kernel test's hot-plug step: a session on one
 * tty: URL, opened to reattach, loses its chip in the middle of a download
 * (the host unplugs it) and finds it again under whatever name it comes
 * back (the host plugs it in on another port).
 *
 *   hotplug tty:/dev/ttyUSB0 FILE
 *
 * Identifies, starts a download and waits for its end; waits for the
 * session to reattach; downloads again and saves the bytes to FILE. Prints
 * each thing it sees on its own line as it sees it (standard output is line
 * buffered, so a shell can wait for "state: lost"):
 *
 *   identified: NAME VERSION serial SERIAL
 *   state: lost | state: reattached | state: N
 *   end N: STATUS NAME "END TEXT" (transfer T, progress P)
 *   saved N bytes to FILE
 *
 * (N counts the ends seen, STATUS is the tsv_status as a number.)
 *
 * Exit status 0 when the first download ended with TSV_ERR_NO_DEVICE and
 * "ERR: USB not initialized error", the session was lost once and reattached
 * once, and the second download came down and was saved; 1 otherwise.
 */
#define _POSIX_C_SOURCE 200809L
#include <tessavo/session.h>

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define LOST_END_TEXT "ERR: USB not initialized error"

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
/* Guarded by lock. */
static int lost;
static int reattached;
static int ends;
static int progress;

static void onProgress(tsv_session* session, void* user, unsigned transfer, int value)
{
    (void)session;
    (void)user;
    (void)transfer;
    pthread_mutex_lock(&lock);
    progress = value;
    pthread_mutex_unlock(&lock);
}

static void onEnd(tsv_session* session, void* user, unsigned transfer, tsv_status status, const char* text)
{
    (void)session;
    (void)user;
    pthread_mutex_lock(&lock);
    ++ends;
    printf("end %d: %d %s \"%s\" (transfer %u, progress %d)\n", ends, (int)status, tsv_strerror(status), text,
           transfer, progress);
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&lock);
}

static void onState(tsv_session* session, void* user, int state)
{
    (void)session;
    (void)user;
    pthread_mutex_lock(&lock);
    if (state == TSV_STATE_LOST) {
        ++lost;
        printf("state: lost\n");
    } else if (state == TSV_STATE_REATTACHED) {
        ++reattached;
        printf("state: reattached\n");
    } else {
        printf("state: %d\n", state);
    }
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&lock);
}

/* Waits at most `seconds` until *counter (guarded by lock) is at least `count`; 1 when it is. */
static int waitFor(const int* counter, int count, int seconds)
{
    struct timespec until;
    int done;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += seconds;
    pthread_mutex_lock(&lock);
    while (*counter < count && pthread_cond_timedwait(&changed, &lock, &until) != ETIMEDOUT) {
    }
    done = *counter >= count;
    pthread_mutex_unlock(&lock);
    return done;
}

/*
 * Waits for the transfer's end (at most `seconds`) and for its end callback,
 * the `nth` (a close drops a callback still waiting to run); the end's
 * status, or TSV_ERR_TIMEOUT.
 */
static tsv_status finish(tsv_session* session, unsigned transfer, int nth, int seconds)
{
    tsv_status end = TSV_ERR_TIMEOUT;
    if (tsv_wait(session, transfer, seconds * 1000, &end) != TSV_OK) {
        printf("transfer %u did not end in %d s\n", transfer, seconds);
        return TSV_ERR_TIMEOUT;
    }
    if (!waitFor(&ends, nth, 10))
        printf("transfer %u ended (%s), its end callback did not come in 10 s\n", transfer, tsv_strerror(end));
    return end;
}

static int save(tsv_session* session, const char* file)
{
    size_t length = 0;
    unsigned char* data;
    FILE* out;
    int ok;
    tsv_get_data(session, NULL, 0, &length);
    data = (unsigned char*)malloc(length > 0 ? length : 1);
    if (data == NULL || tsv_get_data(session, data, length, &length) != TSV_OK) {
        free(data);
        return 0;
    }
    out = fopen(file, "wb");
    ok = out != NULL && fwrite(data, 1, length, out) == length;
    if (out != NULL && fclose(out) != 0)
        ok = 0;
    free(data);
    if (ok)
        printf("saved %lu bytes to %s\n", (unsigned long)length, file);
    return ok;
}

int main(int argc, char** argv)
{
    tsv_context* context = NULL;
    tsv_session* session = NULL;
    tsv_callbacks callbacks;
    tsv_identity identity;
    tsv_status status;
    unsigned first = 0, second = 0;
    char text[256];
    int good = 1;

    if (argc != 3) {
        fprintf(stderr, "usage: %s URL FILE\n", argv[0]);
        return 1;
    }
    setvbuf(stdout, NULL, _IOLBF, 0);
    memset(&callbacks, 0, sizeof callbacks);
    callbacks.size = sizeof callbacks;
    callbacks.progress = onProgress;
    callbacks.end = onEnd;
    callbacks.state = onState;
    memset(&identity, 0, sizeof identity);
    identity.size = sizeof identity;

    status = tsv_context_new(0, &context);
    if (status == TSV_OK)
        status = tsv_open(context, argv[1], TSV_OPEN_REATTACH, &callbacks, NULL, &session);
    if (status == TSV_OK)
        status = tsv_identify(session, &identity);
    if (status == TSV_OK) {
        printf("identified: %s %s serial %s\n", identity.name, identity.link_version, identity.serial);
        status = tsv_start_download(session, &first);
    }
    if (status != TSV_OK) {
        printf("%s: %s\n", argv[1], tsv_strerror(status));
        tsv_context_free(context);
        return 1;
    }

    /* The host unplugs the chip while this one runs. */
    status = finish(session, first, 1, 60);
    text[0] = '\0';
    tsv_get_end_text(session, text, sizeof text, NULL);
    if (status != TSV_ERR_NO_DEVICE || strcmp(text, LOST_END_TEXT) != 0) {
        printf("the first download ended with %s \"%s\", not with the lost link\n", tsv_strerror(status), text);
        good = 0;
    }

    /* The host plugs it back once the shell has seen "state: lost". */
    if (!waitFor(&reattached, 1, 60)) {
        printf("not reattached within 60 s\n");
        tsv_context_free(context);
        return 1;
    }
    status = tsv_get_identity(session, &identity);
    if (status == TSV_OK)
        printf("identity after reattaching: %s %s serial %s\n", identity.name, identity.link_version,
               identity.serial);
    status = tsv_start_download(session, &second);
    if (status == TSV_OK)
        status = finish(session, second, 2, 60);
    if (status != TSV_OK || !save(session, argv[2])) {
        printf("the second download: %s\n", tsv_strerror(status));
        good = 0;
    }

    /* Every callback has run once the context is gone. */
    tsv_context_free(context);
    pthread_mutex_lock(&lock);
    if (lost != 1 || reattached != 1 || ends != 2) {
        printf("lost %d times, reattached %d times, %d ends: not 1, 1 and 2\n", lost, reattached, ends);
        good = 0;
    }
    pthread_mutex_unlock(&lock);
    return good ? 0 : 1;
}
