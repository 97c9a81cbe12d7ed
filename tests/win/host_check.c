/*
 * Loads Tessavo.Communication.dll with LoadLibrary, as a host application
 * does, and checks its exported interface: every function and data symbol is
 * found by its plain name, the getters answer from a fresh instance, the log
 * starts with its banner, and unloading runs the entry point.
 *
 * Usage: host_check DLL LOGDIR
 * Exit 0 when every check passed; the last line is "N passed, N failed".
 */
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "host_support.h"

static const char* const kFunctions[] = {
    "isInitialized", "checkUsbFunction", "initUsbSerial", "sendLink", "sendNewLink",
    "sendSwitchModeNew", "sendSwitchModeOld", "sendNewDbStatus", "getLinkName", "getLinkVersion",
    "getLinkSerial", "getKavloVersion", "getLastPage", "getTransferVal", "startTransferFromKavlo",
    "isFromTransfer", "isNewMode", "isAbort", "setAbort", "getLastError", "getKavDataLength",
    "getKavloData", "setKavloData", "startTransferToKavlo", "isToTransfer", "setOldMode",
    "getTransferDataLength", "enableLogs", "resetLibrary",
    /* tessavo/session.h */
    "tsv_check_import", "tsv_set_log_callback", "tsv_watch_ports", "tsv_unwatch_ports",
};

/* For these, GetProcAddress gives the address of the variable, not its value. */
static const char* const kData[] = {"ftdi", "pocatek", "wIndex", "ghWriteEvent", "writeLg", "writeLog", "output"};

static FARPROC find(HMODULE dll, const char* name)
{
    return GetProcAddress(dll, name);
}

/* ISO C defines no cast from a function pointer to an object pointer, so the address bits are
   copied. A missing symbol stays NULL, which the guard in main relies on. */
static void* findData(HMODULE dll, const char* name)
{
    FARPROC address = find(dll, name);
    void* data = NULL;
    memcpy(&data, &address, sizeof data);
    return data;
}

/* Looks only at the first 8191 bytes, enough for a banner at the start of the log. A file that
   can't be opened counts as not containing the text. */
static int fileContains(const char* path, const char* text)
{
    /* One byte is kept back for the terminator that strstr needs. */
    char buffer[8192];
    size_t n;
    FILE* f = fopen(path, "rb");
    if (f == NULL)
        return 0;
    n = fread(buffer, 1, sizeof buffer - 1, f);
    fclose(f);
    buffer[n] = '\0';
    return strstr(buffer, text) != NULL;
}

int main(int argc, char** argv)
{
    HMODULE dll;
    size_t i;
    char text[64];
    char path[MAX_PATH];
    /* Starts at -1 so that a later length of 0 proves the library stored it. */
    int length = -1;

    if (argc < 3) {
        printf("usage: host_check DLL LOGDIR\n");
        return 2;
    }
    /* Unbuffered, so failures already printed survive a crash or hang inside the library. */
    setvbuf(stdout, NULL, _IONBF, 0);
    dll = LoadLibraryA(argv[1]);
    check(dll != NULL, "LoadLibrary");
    if (dll == NULL) {
        return finish();
    }

    for (i = 0; i < sizeof kFunctions / sizeof kFunctions[0]; ++i) {
        char what[96];
        snprintf(what, sizeof what, "function %s exported", kFunctions[i]);
        check(find(dll, kFunctions[i]) != NULL, what);
    }
    for (i = 0; i < sizeof kData / sizeof kData[0]; ++i) {
        char what[96];
        snprintf(what, sizeof what, "data symbol %s exported", kData[i]);
        check(find(dll, kData[i]) != NULL, what);
    }

    {
        IntFn isInitialized = FUNCTION(IntFn, dll, "isInitialized");
        IntFn checkUsb = FUNCTION(IntFn, dll, "checkUsbFunction");
        IntFn kavloVersion = FUNCTION(IntFn, dll, "getKavloVersion");
        IntFn isNewMode = FUNCTION(IntFn, dll, "isNewMode");
        IntFn dataLength = FUNCTION(IntFn, dll, "getKavDataLength");
        IntFn transferLength = FUNCTION(IntFn, dll, "getTransferDataLength");
        GetTextFn linkName = FUNCTION(GetTextFn, dll, "getLinkName");
        GetTextFn lastError = FUNCTION(GetTextFn, dll, "getLastError");
        DirFn enableLogs = FUNCTION(DirFn, dll, "enableLogs");
        VoidFn resetLibrary = FUNCTION(VoidFn, dll, "resetLibrary");
        InitFn initUsb = FUNCTION(InitFn, dll, "initUsbSerial");
        int* wIndex = (int*)findData(dll, "wIndex");
        unsigned char* pocatek = (unsigned char*)findData(dll, "pocatek");
        HANDLE* writeEvent = (HANDLE*)findData(dll, "ghWriteEvent");
        HANDLE named;

        /* One missing symbol skips all the calls below; the loops above have already counted it as
           a failure. */
        if (isInitialized && checkUsb && kavloVersion && isNewMode && dataLength && transferLength && linkName &&
            lastError && enableLogs && resetLibrary && initUsb && wIndex && pocatek && writeEvent) {
            check(isInitialized() == 0, "not initialised after load");
            check(checkUsb() == 0, "checkUsbFunction 0 before any open");
            check(kavloVersion() == 0, "getKavloVersion 0 after load");
            check(isNewMode() == 0, "old mode after load");
            check(dataLength() == 0 && transferLength() == 0, "data lengths 0 after load");
            /* The filler shows how far the getter writes: after a one-byte copy, text[0] is 0 and
               text[1] is still 'x'. */
            memset(text, 'x', sizeof text);
            check(linkName(text, 10) == 1 && text[0] == '\0' && text[1] == 'x', "empty name copies one zero byte");
            check(lastError(text, 0) == 0, "capacity 0 copies nothing");
            check(lastError(NULL, 10) == 0, "null buffer copies nothing");
            check(lastError(text, -5) == 0, "negative capacity copies nothing");
            check(*wIndex == 0 && *pocatek == 1, "receive state at load");
            check(*writeEvent != NULL, "WriteEvent created at load");
            /* OpenEventA never creates an event, so a handle proves that the name exists. Closing
               it releases only this extra handle. */
            named = OpenEventA(EVENT_ALL_ACCESS, FALSE, "dataEvent");
            check(named != NULL, "\"dataEvent\" exists by name");
            if (named != NULL)
                CloseHandle(named);
            named = OpenEventA(EVENT_ALL_ACCESS, FALSE, "WriteEvent");
            check(named != NULL, "\"WriteEvent\" exists by name");
            if (named != NULL)
                CloseHandle(named);

            enableLogs(argv[2]);
            snprintf(path, sizeof path, "%s/comunication.log", argv[2]);
            /* Read straight after enableLogs, so the banner must have reached the file by the time
               that call returns. */
            check(fileContains(path, "Comunication log started OK"), "log banner written");
            check(fileContains(path, "************************************************************"),
                  "log banner stars written");
            enableLogs(NULL);
            resetLibrary();
            check(isInitialized() == 0, "resetLibrary leaves the library closed");
            /* Only the variable's presence counts: a value of 0 also selects the device branch. */
            if (getenv("TESSAVO_EXPECT_DEVICE") == NULL) {
                check(initUsb(text, (int)sizeof text, &length) == 0 && length == 0,
                      "initUsbSerial without a device: 0, length 0");
                /* The result is ignored; the point is that the call returns at all. */
                initUsb(NULL, -1, NULL);
                check(isInitialized() == 0, "initUsbSerial with null arguments returns");
            } else {
                /* The device stays open and the receive thread runs: the
                   unload below must still end. */
                check(initUsb(text, (int)sizeof text, &length) == 1 && length > 0, "initUsbSerial finds the device");
                check(isInitialized() == 1 && checkUsb() == 1, "the device answers");
                check(initUsb(NULL, -1, NULL) == 1, "initUsbSerial with null arguments reopens");
            }
        }
    }

    /* Every pointer obtained from the library is invalid from here on; the block above keeps them
       out of scope. */
    check(FreeLibrary(dll) != 0, "FreeLibrary");
    return finish();
}
