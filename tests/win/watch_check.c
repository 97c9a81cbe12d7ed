/*
 * A port watch through the Windows DLL, as a host runs it, against the
 * emulator's FTD2XX.dll placed beside the library (its devices in
 * TESSAVO_SIM, set by the script).
 *
 * Usage:
 *   watch_check DLL FTD2XX arrive FIRST SECOND
 *     FIRST is there from the start, SECOND arrives later: a watch with
 *     enumerate reports both, once each; a watch started without enumerate
 *     reports SECOND alone.
 *   watch_check DLL FTD2XX replug FIRST SECOND
 *     Both are there; SECOND is pulled out and plugged in again through the
 *     emulator's control function: one removal, then one arrival, reported
 *     by the watch that saw it arrive; a watch started after it had arrived,
 *     without enumerate, reports the arrival alone; FIRST is left alone.
 *     With `notify`, each plug is followed by the notification the system
 *     would send: run with a time scale that puts the watch's period far
 *     beyond the checks' waits, the reports then come from the notification
 *     alone.
 * FIRST and SECOND are the adapters' serials.
 * Exit 0 when every check passed; the last line is "N passed, N failed".
 */
#include <windows.h>

#include <dbt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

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

/* What one watch has seen of one device. */
typedef struct Device {
    char serial[64];
    int arrivals;
    int removals;
    int present; /* arrived and not removed since */
} Device;

#define MAX_DEVICES 8

/* What one watch has seen, kept under its lock. */
typedef struct Seen {
    CRITICAL_SECTION lock;
    HANDLE changed; /* set at each callback */
    Device devices[MAX_DEVICES];
    int order_wrong; /* a removal without an arrival before it, or two arrivals in a row */
    int bad_port;    /* a port without a d2xx URL or without a serial, or too many */
    int in_callback;
} Seen;

static void seen_init(Seen* seen)
{
    memset(seen, 0, sizeof *seen);
    InitializeCriticalSection(&seen->lock);
    seen->changed = CreateEventA(NULL, FALSE, FALSE, NULL);
}

static void seen_free(Seen* seen)
{
    CloseHandle(seen->changed);
    DeleteCriticalSection(&seen->lock);
}

/* The device of `serial`, made on first sight when `add`; the lock is held. */
static Device* device_of(Seen* seen, const char* serial, int add)
{
    int i;
    for (i = 0; i < MAX_DEVICES && seen->devices[i].serial[0] != '\0'; ++i) {
        if (strcmp(seen->devices[i].serial, serial) == 0)
            return &seen->devices[i];
    }
    if (!add || i == MAX_DEVICES || strlen(serial) >= sizeof seen->devices[i].serial)
        return NULL;
    memcpy(seen->devices[i].serial, serial, strlen(serial) + 1);
    return &seen->devices[i];
}

static void on_port(tsv_context* context, void* user, int event, const tsv_port_info* port)
{
    Seen* seen = (Seen*)user;
    Device* device = NULL;
    (void)context;
    EnterCriticalSection(&seen->lock);
    ++seen->in_callback;
    if (port != NULL && strncmp(port->url, "d2xx:", 5) == 0 && port->serial[0] != '\0')
        device = device_of(seen, port->serial, 1);
    if (device == NULL) {
        ++seen->bad_port;
    } else if (event == TSV_PORT_ARRIVED) {
        ++device->arrivals;
        seen->order_wrong += device->present;
        device->present = 1;
        printf("  arrived: %s\n", port->url);
    } else if (event == TSV_PORT_REMOVED) {
        ++device->removals;
        seen->order_wrong += !device->present;
        device->present = 0;
        printf("  removed: %s\n", port->url);
    } else {
        ++seen->bad_port;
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

/* What the watch has seen of `serial`: arrivals and removals. */
static void counts(Seen* seen, const char* serial, int* arrivals, int* removals)
{
    Device* device;
    EnterCriticalSection(&seen->lock);
    device = device_of(seen, serial, 0);
    *arrivals = device != NULL ? device->arrivals : 0;
    *removals = device != NULL ? device->removals : 0;
    LeaveCriticalSection(&seen->lock);
}

/* Waits until the watch has seen `arrivals` and `removals` of `serial`, or
 * the time is up. */
static int wait_for(Seen* seen, const char* serial, int arrivals, int removals)
{
    DWORD begun = GetTickCount();
    for (;;) {
        int a, r;
        counts(seen, serial, &a, &r);
        if (a >= arrivals && r >= removals)
            return 1;
        if (GetTickCount() - begun > EVENT_WAIT_MS)
            return 0;
        WaitForSingleObject(seen->changed, 200);
    }
}

/* The watch saw `serial` arrive and leave exactly so often. */
static int saw(Seen* seen, const char* serial, int arrivals, int removals)
{
    int a, r;
    counts(seen, serial, &a, &r);
    if (a != arrivals || r != removals)
        printf("  %s: %d arrivals, %d removals\n", serial, a, r);
    return a == arrivals && r == removals;
}

/* Nothing out of order, no stray port, no callback under way. */
static int orderly(Seen* seen)
{
    int ok;
    EnterCriticalSection(&seen->lock);
    ok = seen->order_wrong == 0 && seen->bad_port == 0 && seen->in_callback == 0;
    LeaveCriticalSection(&seen->lock);
    return ok;
}

/* The message-only windows of the library's device notifications, by the
 * prefix of their class names; `found` gets the last. */
static int notification_windows(HWND* found)
{
    HWND window = NULL;
    int count = 0;
    while ((window = FindWindowExW(HWND_MESSAGE, window, NULL, NULL)) != NULL) {
        wchar_t name[128];
        if (GetClassNameW(window, name, 128) > 0 && wcsncmp(name, L"TessavoPortEvents-", 18) == 0) {
            ++count;
            if (found != NULL)
                *found = window;
        }
    }
    return count;
}

/* What the system sends when a USB device comes or goes (the emulator's
 * devices are no devices of the system's, so the test sends it). */
static void notify(HWND window, WPARAM event)
{
    /* GUID_DEVINTERFACE_USB_DEVICE */
    static const GUID usb_device = {0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};
    DEV_BROADCAST_DEVICEINTERFACE_W device;
    memset(&device, 0, sizeof device);
    device.dbcc_size = sizeof device;
    device.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    device.dbcc_classguid = usb_device;
    SendMessageW(window, WM_DEVICECHANGE, event, (LPARAM)&device);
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
    Seen all;
    Seen fresh;
    unsigned all_id = 0;
    unsigned fresh_id = 0;
    int replug;
    int notified;
    HWND window = NULL;
    const char* first;
    const char* second;

    if (argc < 6) {
        printf("usage: watch_check DLL FTD2XX arrive|replug FIRST SECOND [notify]\n");
        return 2;
    }
    setvbuf(stdout, NULL, _IONBF, 0);
    replug = strcmp(argv[3], "replug") == 0;
    notified = argc > 6 && strcmp(argv[6], "notify") == 0;
    first = argv[4];
    second = argv[5];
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
    seen_init(&all);
    seen_init(&fresh);

    check(watch(context, on_port, &all, 1, &all_id) == TSV_OK, "a watch with enumerate starts");
    check(notification_windows(&window) == 1, "it listens for the system's device notifications");
    if (!replug) {
        /* FIRST is there from the start, SECOND arrives a while later. */
        check(watch(context, on_port, &fresh, 0, &fresh_id) == TSV_OK && fresh_id != all_id,
              "a watch without enumerate starts, with a number of its own");
        check(wait_for(&all, first, 1, 0), "the device there already arrives");
        check(wait_for(&all, second, 1, 0), "the late device arrives");
        check(wait_for(&fresh, second, 1, 0), "to the watch without enumerate too");
    } else {
        /* Both are there; SECOND is pulled out and plugged in again. */
        PlugFn plug = FUNCTION(PlugFn, d2xx, "tessavo_sim_plug");
        check(plug != NULL, "FTD2XX.dll exports the emulator's plug control");
        check(wait_for(&all, first, 1, 0) && wait_for(&all, second, 1, 0), "both devices arrive");
        check(watch(context, on_port, &fresh, 0, &fresh_id) == TSV_OK && fresh_id != all_id,
              "a second watch, without enumerate, starts");
        if (plug != NULL) {
            check(plug(second, 0) == 1, "the device is pulled out");
            if (notified && window != NULL)
                notify(window, DBT_DEVICEREMOVECOMPLETE);
            check(wait_for(&all, second, 1, 1), "its removal is reported");
            check(plug(second, 1) == 1, "and plugged in again");
            if (notified && window != NULL)
                notify(window, DBT_DEVICEARRIVAL);
            check(wait_for(&all, second, 2, 1), "its arrival is reported");
            check(wait_for(&fresh, second, 1, 0), "to the second watch too");
        }
    }
    /* A listing that reported a device twice would have done so by now:
     * every report of the checks above came from a listing after it. */
    check(unwatch(context, fresh_id) == TSV_OK, "tsv_unwatch_ports");
    check(unwatch(context, fresh_id) == TSV_ERR_NOT_FOUND, "a second unwatch of the same: not found");
    check(unwatch(context, all_id) == TSV_OK, "the first watch ends");
    check(orderly(&all) && orderly(&fresh), "in order, D2XX ports with serials, no callback after the unwatch");
    check(saw(&all, first, 1, 0), "the first device: one arrival");
    check(saw(&all, second, replug ? 2 : 1, replug ? 1 : 0),
          replug ? "the replugged device: arrival, removal, arrival, once each" : "the late device: one arrival");
    check(saw(&fresh, first, 0, 0), "a watch without enumerate: nothing of a device there before it");
    check(saw(&fresh, second, 1, 0), replug ? "it saw the arrival alone: no removal of a port it never saw arrive"
                                            : "it saw the late arrival once");
    seen_free(&all);
    seen_free(&fresh);
    check(context_free(context) == TSV_OK, "tsv_context_free");
    check(notification_windows(NULL) == 0, "its notification window is gone with it");
    return finish();
}
