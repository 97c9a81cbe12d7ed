/*
 * A session's life through the Windows DLL, against the emulator's
 * FTD2XX.dll (its options in TESSAVO_SIM, set by the script):
 *
 *   lifecycle_check DLL FTD2XX reconnect
 *     The round trip of the identification and a download take as long
 *     after a second (and a quick third) initUsbSerial as on the first
 *     open: every handle gets the receive event.
 *
 *   lifecycle_check DLL FTD2XX end download|upload none|abort "END TEXT"
 *     A new-mode transfer ends (the host aborts it when asked to) with the
 *     given end text, and the host unloads the library at once. Afterwards
 *     the instrument answers the old identification at the old speed, asked
 *     through FTD2XX.dll directly: it received the switch back.
 *
 *   lifecycle_check DLL FTD2XX unload CYCLES [transfer]
 *     Loads, opens and unloads the library CYCLES times (with "transfer":
 *     identifies and unloads in the middle of a download). Each FreeLibrary
 *     must return with the library gone; afterwards the instrument answers
 *     the old identification: every download the unload cut short was ended
 *     with the switch back.
 *
 * Exit 0 when every check passed; the last line is "N passed, N failed".
 */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "host_support.h"

typedef ULONG (WINAPI *FtOpen)(int, void**);
typedef ULONG (WINAPI *FtClose)(void*);
typedef ULONG (WINAPI *FtSetBaudRate)(void*, ULONG);
typedef ULONG (WINAPI *FtPurge)(void*, ULONG);
typedef ULONG (WINAPI *FtWrite)(void*, void*, DWORD, DWORD*);
typedef ULONG (WINAPI *FtRead)(void*, void*, DWORD, DWORD*);
typedef ULONG (WINAPI *FtGetQueueStatus)(void*, DWORD*);

static double now(void)
{
    LARGE_INTEGER count, frequency;
    QueryPerformanceCounter(&count);
    QueryPerformanceFrequency(&frequency);
    return (double)count.QuadPart / (double)frequency.QuadPart;
}

static int waitWhile(IntFn running)
{
    int polls = 0;
    while (running() != 0 && polls < 20 * 60 * 10) {
        Sleep(2);
        ++polls;
    }
    return running() == 0;
}

/* Asks the instrument for the old identification (0x02 0x01 and its
   checksum, at 57600 baud) and reports whether it answered 0x01. */
static int answersOldIdentification(HMODULE d2xx)
{
    FtOpen ftOpen = FUNCTION(FtOpen, d2xx, "FT_Open");
    FtClose ftClose = FUNCTION(FtClose, d2xx, "FT_Close");
    FtSetBaudRate ftBaud = FUNCTION(FtSetBaudRate, d2xx, "FT_SetBaudRate");
    FtPurge ftPurge = FUNCTION(FtPurge, d2xx, "FT_Purge");
    FtWrite ftWrite = FUNCTION(FtWrite, d2xx, "FT_Write");
    FtRead ftRead = FUNCTION(FtRead, d2xx, "FT_Read");
    FtGetQueueStatus ftQueue = FUNCTION(FtGetQueueStatus, d2xx, "FT_GetQueueStatus");
    unsigned char request[3] = {0x02, 0x01, 0xFD};
    unsigned char answer[256];
    DWORD got = 0, written = 0, waiting = 0;
    void* handle = NULL;
    int polls;
    if (ftOpen == NULL || ftOpen(0, &handle) != 0) {
        printf("  the device cannot be opened after the unload\n");
        return 0;
    }
    ftBaud(handle, 57600);
    ftPurge(handle, 3);
    ftWrite(handle, request, sizeof request, &written);
    for (polls = 0; polls < 2000; ++polls) {
        if (ftQueue(handle, &waiting) == 0 && waiting >= 3)
            break;
        Sleep(1);
    }
    if (waiting > sizeof answer)
        waiting = sizeof answer;
    if (waiting > 0)
        ftRead(handle, answer, waiting, &got);
    ftClose(handle);
    return got >= 3 && answer[1] == 0x01;
}

static int reconnect(HMODULE dll)
{
    InitFn initUsbSerial = FUNCTION(InitFn, dll, "initUsbSerial");
    IntFn sendLink = FUNCTION(IntFn, dll, "sendLink");
    IntFn startFrom = FUNCTION(IntFn, dll, "startTransferFromKavlo");
    IntFn isFrom = FUNCTION(IntFn, dll, "isFromTransfer");
    GetTextFn lastError = FUNCTION(GetTextFn, dll, "getLastError");
    char text[256];
    int length = 0, i, round;
    double trip[2] = {0, 0}, download[2] = {0, 0};

    check(initUsbSerial(text, (int)sizeof text, &length) == 1, "initUsbSerial finds the emulator");
    for (round = 0; round < 2; ++round) {
        double start;
        if (round == 1) {
            /* A host that opens again, and once more right away. */
            check(initUsbSerial(text, (int)sizeof text, &length) == 1, "a second initUsbSerial");
            check(initUsbSerial(text, (int)sizeof text, &length) == 1, "a quick third initUsbSerial");
        }
        check(sendLink() == 1, "the instrument identifies itself");
        start = now();
        for (i = 0; i < 20; ++i)
            check(sendLink() == 1, "an identification is answered");
        trip[round] = (now() - start) / 20;
        start = now();
        check(startFrom() == 1, "download starts");
        check(waitWhile(isFrom), "download ends");
        download[round] = now() - start;
        lastError(text, (int)sizeof text);
        check(strcmp(text, "OK") == 0, "download ends with OK");
    }
    printf("round trip: %.3f ms on the first open, %.3f ms after a second initUsbSerial (ratio %.2f)\n",
           trip[0] * 1000, trip[1] * 1000, trip[1] / trip[0]);
    printf("download:   %.3f s on the first open, %.3f s after a second initUsbSerial (ratio %.2f)\n", download[0],
           download[1], download[1] / download[0]);
    /* Without the event each exchange waits out the receive thread's 100 ms:
       many times the line's own time. */
    check(trip[1] < 3 * trip[0], "the round trip after a second initUsbSerial is no slower");
    check(download[1] < 1.5 * download[0], "the download after a second initUsbSerial is no slower");
    return 1;
}

static void transferEnd(HMODULE dll, int upload, int abort, const char* expected)
{
    InitFn initUsbSerial = FUNCTION(InitFn, dll, "initUsbSerial");
    IntFn sendNewLink = FUNCTION(IntFn, dll, "sendNewLink");
    IntFn start = FUNCTION(IntFn, dll, upload ? "startTransferToKavlo" : "startTransferFromKavlo");
    IntFn running = FUNCTION(IntFn, dll, upload ? "isToTransfer" : "isFromTransfer");
    IntFn lastPage = FUNCTION(IntFn, dll, "getLastPage");
    IntFn received = FUNCTION(IntFn, dll, "getTransferVal");
    VoidFn setAbort = FUNCTION(VoidFn, dll, "setAbort");
    DataFn setData = FUNCTION(DataFn, dll, "setKavloData");
    GetTextFn lastError = FUNCTION(GetTextFn, dll, "getLastError");
    char text[256];
    int length = 0;
    static unsigned char data[3000];

    check(initUsbSerial(text, (int)sizeof text, &length) == 1, "initUsbSerial finds the emulator");
    check(sendNewLink() == 1, "the new-generation instrument identifies itself");
    if (upload) {
        memset(data, 0x5A, sizeof data);
        check(setData(data, (int)sizeof data) == (int)sizeof data, "setKavloData");
    }
    check(start() == 1, "the transfer starts");
    if (abort) {
        int polls = 0;
        /* Once the data frames flow. */
        while (running() != 0 && (upload ? lastPage() < 100 : received() < 5) && polls < 60000) {
            Sleep(1);
            ++polls;
        }
        setAbort();
    }
    check(waitWhile(running), "the transfer ends");
    lastError(text, (int)sizeof text);
    printf("end text: %s\n", text);
    check(strcmp(text, expected) == 0, "the transfer ends as this case expects");
}

static void unloadCycles(const char* path, int cycles, int transfer)
{
    const char* name = strrchr(path, '/') != NULL ? strrchr(path, '/') + 1 : path;
    int cycle;
    int unloaded = 0;
    if (strrchr(name, '\\') != NULL)
        name = strrchr(name, '\\') + 1;
    for (cycle = 0; cycle < cycles; ++cycle) {
        char description[256];
        int length = 0;
        HMODULE dll = LoadLibraryA(path);
        if (dll == NULL) {
            check(0, "LoadLibrary");
            return;
        }
        if (FUNCTION(InitFn, dll, "initUsbSerial")(description, (int)sizeof description, &length) != 1) {
            check(0, "initUsbSerial finds the device");
            FreeLibrary(dll);
            return;
        }
        if (transfer) {
            if (FUNCTION(IntFn, dll, "sendNewLink")() != 1 || FUNCTION(IntFn, dll, "startTransferFromKavlo")() != 1) {
                check(0, "the download starts");
                FreeLibrary(dll);
                return;
            }
            Sleep((DWORD)(20 + (cycle % 5) * 15));
        }
        check(FreeLibrary(dll) != 0, "FreeLibrary");
        unloaded += GetModuleHandleA(name) == NULL ? 1 : 0;
    }
    check(unloaded == cycles, "the library is gone after every FreeLibrary");
}

int main(int argc, char** argv)
{
    HMODULE d2xx, dll;
    if (argc < 4) {
        printf("usage: lifecycle_check DLL FTD2XX reconnect | end download|upload none|abort TEXT | unload N [transfer]\n");
        return 2;
    }
    setvbuf(stdout, NULL, _IONBF, 0);
    /* Held by the host too, so the emulated instrument outlives the library. */
    d2xx = LoadLibraryA(argv[2]);
    check(d2xx != NULL, "LoadLibrary FTD2XX.dll");
    dll = LoadLibraryA(argv[1]);
    check(dll != NULL, "LoadLibrary");
    if (dll == NULL || d2xx == NULL)
        return finish();
    if (strcmp(argv[3], "reconnect") == 0) {
        reconnect(dll);
        check(FreeLibrary(dll) != 0, "FreeLibrary");
    } else if (strcmp(argv[3], "end") == 0 && argc >= 7) {
        transferEnd(dll, strcmp(argv[4], "upload") == 0, strcmp(argv[5], "abort") == 0, argv[6]);
        /* The host is done: it unloads the library right after the end text. */
        check(FreeLibrary(dll) != 0, "FreeLibrary");
        check(answersOldIdentification(d2xx), "the instrument is back in the old mode after the unload");
    } else if (strcmp(argv[3], "unload") == 0 && argc >= 5) {
        /* The library loaded above stays loaded: give it back first. */
        check(FreeLibrary(dll) != 0, "FreeLibrary");
        unloadCycles(argv[1], atoi(argv[4]), argc >= 6 && strcmp(argv[5], "transfer") == 0);
        check(answersOldIdentification(d2xx), "the instrument is in the old mode after the unloads");
    } else {
        printf("unknown case %s\n", argv[3]);
        return 2;
    }
    FreeLibrary(d2xx);
    return finish();
}
