/*
 * A port watch through the Windows DLL, as a host runs it, against the
 * emulator's FTD2XX.dll placed beside the library (its devices in
 * TESSAVO_SIM, set by the script).
 *
 * Usage:
 *   watch_check DLL FTD2XX arrive
 *     A watch with enumerate reports the emulated device there already, as
 *     a D2XX port, once; a watch without enumerate does not; after
 *     tsv_unwatch_ports no callback of the watch runs.
 *   watch_check DLL FTD2XX replug SERIAL
 *     The device SERIAL is unplugged and plugged again through the
 *     emulator's control function: one removal, then one arrival, reported
 *     by a watch that saw it arrive; a watch started after it had arrived,
 *     without enumerate, reports the arrival alone.
 * Exit 0 when every check passed; the last line is "N passed, N failed".
 */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "host_support.h"
#include "tessavo/session.h"

typedef tsv_status (*ContextNewFn)(unsigned, tsv_context**);
typedef tsv_status (*ContextFreeFn)(tsv_context*);
typedef tsv_status (*WatchFn)(tsv_context*, tsv_port_callback, void*, int, unsigned*);
typedef tsv_status (*UnwatchFn)(tsv_context*, unsigned);
typedef int (*PlugFn)(const char*, int);

/* Long enough for any machine to list the ports a few times over: an event
 * that must come comes well before it. */
#define EVENT_WAIT_MS 60000

/* What one watch has seen, kept under its lock. */
typedef struct Seen {
    CRITICAL_SECTION lock;
    HANDLE changed; /* set at each callback */
    int arrivals;
    int removals;
    int order_wrong; /* a removal without an arrival before it, or two arrivals in a row */
    int present;     /* arrived and not removed since */
    int in_callback;
    int bad_port;    /* a port without a d2xx URL or without a serial */
    char serial[64]; /* the device it watches for; empty: any */
    char last_url[320];
} Seen;

static void seen_init(Seen* seen, const char* serial)
{
    memset(seen, 0, sizeof *seen);
    InitializeCriticalSection(&seen->lock);
    seen->changed = CreateEventA(NULL, FALSE, FALSE, NULL);
    if (serial != NULL && strlen(serial) < sizeof seen->serial)
        memcpy(seen->serial, serial, strlen(serial) + 1);
}

static void seen_free(Seen* seen)
{
    CloseHandle(seen->changed);
    DeleteCriticalSection(&seen->lock);
}

static void on_port(tsv_context* context, void* user, int event, const tsv_port_info* port)
{
    Seen* seen = (Seen*)user;
    (void)context;
    EnterCriticalSection(&seen->lock);
    ++seen->in_callback;
    if (port == NULL || strncmp(port->url, "d2xx:", 5) != 0 || port->serial[0] == '\0') {
        ++seen->bad_port;
    } else if (seen->serial[0] == '\0' || strcmp(seen->serial, port->serial) == 0) {
        memcpy(seen->last_url, port->url, sizeof seen->last_url);
        seen->last_url[sizeof seen->last_url - 1] = '\0';
        if (event == TSV_PORT_ARRIVED) {
            ++seen->arrivals;
            seen->order_wrong += seen->present;
            seen->present = 1;
        } else if (event == TSV_PORT_REMOVED) {
            ++seen->removals;
            seen->order_wrong += !seen->present;
            seen->present = 0;
        }
    }
    LeaveCriticalSection(&seen->lock);
    /* Stay a moment, so that an unwatch racing the callback has one to
     * wait for. */
    Sleep(20);
    EnterCriticalSection(&seen->lock);
    --seen->in_callback;
    LeaveCriticalSection(&seen->lock);
    SetEvent(seen->changed);
}

/* Waits until the watch has seen `arrivals` and `removals`, or the time is up. */
static int wait_for(Seen* seen, int arrivals, int removals)
{
    DWORD begun = GetTickCount();
    for (;;) {
        int done;
        EnterCriticalSection(&seen->lock);
        done = seen->arrivals >= arrivals && seen->removals >= removals;
        LeaveCriticalSection(&seen->lock);
        if (done)
            return 1;
        if (GetTickCount() - begun > EVENT_WAIT_MS)
            return 0;
        WaitForSingleObject(seen->changed, 200);
    }
}

static void counts(Seen* seen, int* arrivals, int* removals, int* wrong, int* bad, int* in_callback)
{
    EnterCriticalSection(&seen->lock);
    *arrivals = seen->arrivals;
    *removals = seen->removals;
    *wrong = seen->order_wrong;
    *bad = seen->bad_port;
    *in_callback = seen->in_callback;
    LeaveCriticalSection(&seen->lock);
}

int main(int argc, char** argv)
{
    HMODULE dll;
    HMODULE d2xx;
    ContextNewFn context_new;
    ContextFreeFn context_free;
    WatchFn watch;
    UnwatchFn unwatch;
    tsv_context* context = NULL;
    int replug;
    const char* serial;

    if (argc < 4 || (strcmp(argv[3], "replug") == 0 && argc < 5)) {
        printf("usage: watch_check DLL FTD2XX arrive | replug SERIAL\n");
        return 2;
    }
    setvbuf(stdout, NULL, _IONBF, 0);
    replug = strcmp(argv[3], "replug") == 0;
    serial = replug ? argv[4] : NULL;
    d2xx = LoadLibraryA(argv[2]);
    check(d2xx != NULL, "LoadLibrary FTD2XX.dll");
    dll = LoadLibraryA(argv[1]);
    check(dll != NULL, "LoadLibrary");
    if (dll == NULL || d2xx == NULL)
        return finish();
    context_new = FUNCTION(ContextNewFn, dll, "tsv_context_new");
    context_free = FUNCTION(ContextFreeFn, dll, "tsv_context_free");
    watch = FUNCTION(WatchFn, dll, "tsv_watch_ports");
    unwatch = FUNCTION(UnwatchFn, dll, "tsv_unwatch_ports");
    check(context_new != NULL && context_free != NULL && watch != NULL && unwatch != NULL,
          "the context and watch functions are exported");
    if (context_new == NULL || context_free == NULL || watch == NULL || unwatch == NULL)
        return finish();
    check(context_new(0, &context) == TSV_OK && context != NULL, "tsv_context_new");
    if (context == NULL)
        return finish();

    if (!replug) {
        Seen all;
        Seen fresh;
        unsigned all_id = 0;
        unsigned fresh_id = 0;
        int arrivals, removals, wrong, bad, in_callback;
        seen_init(&all, NULL);
        seen_init(&fresh, NULL);
        check(watch(context, on_port, &all, 1, &all_id) == TSV_OK, "a watch with enumerate starts");
        check(watch(context, on_port, &fresh, 0, &fresh_id) == TSV_OK && fresh_id != all_id,
              "a watch without enumerate starts, with a number of its own");
        check(wait_for(&all, 1, 0), "the emulated device arrives");
        counts(&all, &arrivals, &removals, &wrong, &bad, &in_callback);
        check(arrivals == 1 && removals == 0 && wrong == 0, "once, and nothing is removed");
        check(bad == 0, "as a D2XX port with its serial");
        if (arrivals > 0)
            printf("  arrived: %s\n", all.last_url);
        /* The device was there before the second watch: it never arrives
         * there. The first watch's arrival came after the second had
         * started listing, so the second has listed at least once. */
        check(unwatch(context, fresh_id) == TSV_OK, "tsv_unwatch_ports");
        counts(&fresh, &arrivals, &removals, &wrong, &bad, &in_callback);
        check(arrivals == 0 && removals == 0, "a watch without enumerate does not report a port already there");
        check(in_callback == 0, "no callback of it runs after the unwatch");
        check(unwatch(context, fresh_id) == TSV_ERR_NOT_FOUND, "a second unwatch of it: not found");
        check(unwatch(context, all_id) == TSV_OK, "the first watch ends");
        counts(&all, &arrivals, &removals, &wrong, &bad, &in_callback);
        check(in_callback == 0, "and no callback of it runs after");
        seen_free(&all);
        seen_free(&fresh);
    } else {
        PlugFn plug = FUNCTION(PlugFn, d2xx, "tessavo_sim_plug");
        Seen before;
        Seen after;
        unsigned before_id = 0;
        unsigned after_id = 0;
        int arrivals, removals, wrong, bad, in_callback;
        check(plug != NULL, "FTD2XX.dll exports the emulator's plug control");
        seen_init(&before, serial);
        seen_init(&after, serial);
        check(watch(context, on_port, &before, 1, &before_id) == TSV_OK, "a watch with enumerate starts");
        check(wait_for(&before, 1, 0), "the device arrives");
        check(watch(context, on_port, &after, 0, &after_id) == TSV_OK, "a second watch, without enumerate");
        if (plug != NULL) {
            check(plug(serial, 0) != 0, "the device is unplugged");
            check(wait_for(&before, 1, 1), "its removal is reported");
            counts(&before, &arrivals, &removals, &wrong, &bad, &in_callback);
            check(arrivals == 1 && removals == 1, "once");
            check(plug(serial, 1) != 0, "the device is plugged in again");
            check(wait_for(&before, 2, 1), "its arrival is reported");
            check(wait_for(&after, 1, 0), "to the second watch too");
            /* A removal or arrival counted twice would have come by now, in
             * the same listing. */
            check(unwatch(context, before_id) == TSV_OK && unwatch(context, after_id) == TSV_OK, "both watches end");
            counts(&before, &arrivals, &removals, &wrong, &bad, &in_callback);
            check(arrivals == 2 && removals == 1 && wrong == 0, "the first saw arrival, removal, arrival, once each");
            check(bad == 0, "D2XX ports with their serials");
            counts(&after, &arrivals, &removals, &wrong, &bad, &in_callback);
            check(arrivals == 1 && removals == 0 && wrong == 0,
                  "the second saw the arrival alone: no removal of a port it never saw arrive");
        }
        seen_free(&before);
        seen_free(&after);
    }
    check(context_free(context) == TSV_OK, "tsv_context_free");
    return finish();
}
