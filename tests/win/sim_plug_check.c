/*
 * The emulator's FTD2XX.dll with two devices (TESSAVO_SIM names them LEFT
 * and RIGHT): each is listed with its serial and location, opened by either,
 * and pulled out and plugged in again by the DLL's own tessavo_sim_plug, as a
 * Windows host's tests would do it.
 *
 * Usage: sim_plug_check FTD2XX.DLL   (TESSAVO_SIM="usb-serial=LEFT;usb-serial=RIGHT")
 * Exit 0 when every check passed; the last line is "N passed, N failed".
 */
#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "host_support.h"

#define LIST_NUMBER_ONLY 0x80000000UL
#define LIST_BY_INDEX 0x40000000UL
#define OPEN_BY_SERIAL 1UL
#define OPEN_BY_LOCATION 4UL
#define STATUS_OK 0UL
#define STATUS_NOT_FOUND 2UL
#define STATUS_IO_ERROR 4UL

typedef ULONG(WINAPI* ListFn)(void*, void*, DWORD);
typedef ULONG(WINAPI* OpenExFn)(void*, DWORD, void**);
typedef ULONG(WINAPI* CloseFn)(void*);
typedef ULONG(WINAPI* QueueFn)(void*, DWORD*);
typedef int (*PlugFn)(const char*, int);

static ListFn list;

static DWORD count(void)
{
    DWORD n = 999;
    if (list(&n, NULL, LIST_NUMBER_ONLY) != STATUS_OK)
        return 999;
    return n;
}

/* The serial of device `index`, or "" when there is none. */
static const char* serialAt(int index)
{
    static char serial[16];
    serial[0] = '\0';
    if (list((void*)(intptr_t)index, serial, LIST_BY_INDEX | OPEN_BY_SERIAL) != STATUS_OK)
        serial[0] = '\0';
    return serial;
}

static DWORD locationAt(int index)
{
    DWORD location = 0;
    list((void*)(intptr_t)index, &location, LIST_BY_INDEX | OPEN_BY_LOCATION);
    return location;
}

int main(int argc, char** argv)
{
    HMODULE dll;
    OpenExFn openEx;
    CloseFn closeHandle;
    QueueFn queue;
    PlugFn plug;
    void* right = NULL;
    void* other = NULL;
    DWORD n = 0;
    if (argc < 2) {
        printf("usage: sim_plug_check FTD2XX.DLL\n");
        return 2;
    }
    dll = LoadLibraryA(argv[1]);
    check(dll != NULL, "FTD2XX.dll loads");
    if (dll == NULL)
        return finish();
    list = FUNCTION(ListFn, dll, "FT_ListDevices");
    openEx = FUNCTION(OpenExFn, dll, "FT_OpenEx");
    closeHandle = FUNCTION(CloseFn, dll, "FT_Close");
    queue = FUNCTION(QueueFn, dll, "FT_GetQueueStatus");
    plug = FUNCTION(PlugFn, dll, "tessavo_sim_plug");
    check(list && openEx && closeHandle && queue && plug, "FT_ functions and tessavo_sim_plug are exported");
    if (!(list && openEx && closeHandle && queue && plug))
        return finish();

    check(count() == 2, "two devices listed");
    check(strcmp(serialAt(0), "LEFT") == 0 && strcmp(serialAt(1), "RIGHT") == 0, "listed by serial in order");
    check(locationAt(0) == 0x1101 && locationAt(1) == 0x1201, "each at its own location");
    check(openEx((void*)"RIGHT", OPEN_BY_SERIAL, &right) == STATUS_OK && right != NULL, "RIGHT opens by serial");

    check(plug("RIGHT", 0) == 1, "RIGHT pulled out");
    check(queue(right, &n) == STATUS_IO_ERROR, "its open handle has lost its link");
    check(count() == 1 && strcmp(serialAt(0), "LEFT") == 0, "only LEFT is listed");
    check(openEx((void*)"RIGHT", OPEN_BY_SERIAL, &other) == STATUS_NOT_FOUND, "RIGHT cannot be opened while out");
    check(plug("NOBODY", 0) == 0 && plug(NULL, 1) == 0, "no device, no plug");

    check(plug("RIGHT", 1) == 1, "RIGHT plugged in again");
    check(count() == 2 && strcmp(serialAt(1), "RIGHT") == 0, "listed again, after LEFT");
    check(locationAt(1) == 0x1202, "on the next port");
    check(closeHandle(right) == STATUS_OK, "the lost handle closes");
    check(openEx((void*)(uintptr_t)0x1202, OPEN_BY_LOCATION, &other) == STATUS_OK, "opened at its new location");
    check(closeHandle(other) == STATUS_OK, "and closed");
    FreeLibrary(dll);
    return finish();
}
