/*
 * A host that defines globals of its own with the names of the library's
 * seven data symbols, as any C program may, and links the library directly.
 * The library must keep to its own storage: the host's objects keep every
 * byte they had, before main runs, through identification and a download,
 * and after resetLibrary. The library's values are read as the header tells
 * a Linux host to, through dlsym on the library's handle.
 *
 * Built as a PIE and as a non-PIE executable; run against the emulator
 * (TESSAVO_DRIVER=sim:gen=old, set by the test). Exit 0 when every check
 * passed; the last line is "N passed, N failed".
 */
#define _GNU_SOURCE
#include "tessavo/communication.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* Each name is a whole page of a pattern: a write into it, or just past a
 * smaller object that the library might take it for, changes a byte. */
#define GUARD 4096
unsigned char ftdi[GUARD] = {1};
unsigned char pocatek[GUARD] = {2};
unsigned char wIndex[GUARD] = {3};
unsigned char ghWriteEvent[GUARD] = {4};
unsigned char writeLg[GUARD] = {5};
unsigned char writeLog[GUARD] = {6};
unsigned char output[GUARD] = {7};
unsigned char after[GUARD] = {8};

static struct {
    const char* name;
    unsigned char* bytes;
} const kOwn[] = {
    {"ftdi", ftdi}, {"pocatek", pocatek}, {"wIndex", wIndex}, {"ghWriteEvent", ghWriteEvent},
    {"writeLg", writeLg}, {"writeLog", writeLog}, {"output", output}, {"after", after},
};
#define OWN_COUNT (sizeof kOwn / sizeof kOwn[0])

static int passed;
static int failed;

static void check(int ok, const char* what)
{
    if (ok) {
        ++passed;
    } else {
        ++failed;
        printf("FAILED: %s\n", what);
    }
}

static unsigned char patternOf(size_t own, size_t at)
{
    return (unsigned char)(at == 0 ? own + 1 : 0xA5 ^ (unsigned char)(own * 31 + at));
}

/* The static initialisers give each object its first byte and zeros; what
 * the library's own initialisation did before main shows here. Then the
 * whole pattern is filled in. */
static void fillPatterns(void)
{
    size_t i, at;
    for (i = 0; i < OWN_COUNT; ++i) {
        size_t changed = kOwn[i].bytes[0] != patternOf(i, 0);
        char what[160];
        for (at = 1; at < GUARD; ++at) {
            changed += kOwn[i].bytes[at] != 0;
            kOwn[i].bytes[at] = patternOf(i, at);
        }
        snprintf(what, sizeof what, "before main: the host's %s is untouched (%zu bytes changed)", kOwn[i].name, changed);
        check(changed == 0, what);
    }
}

static int isHostObject(const void* p)
{
    size_t i;
    for (i = 0; i < OWN_COUNT; ++i)
        if ((const unsigned char*)p >= kOwn[i].bytes && (const unsigned char*)p < kOwn[i].bytes + GUARD)
            return 1;
    return 0;
}

static void checkPatterns(const char* when)
{
    size_t i, at;
    char what[160];
    for (i = 0; i < OWN_COUNT; ++i) {
        size_t changed = 0;
        for (at = 0; at < GUARD; ++at)
            changed += kOwn[i].bytes[at] != patternOf(i, at);
        snprintf(what, sizeof what, "%s: the host's %s is untouched (%zu bytes changed)", when, kOwn[i].name, changed);
        check(changed == 0, what);
    }
}

static void sleepABit(void)
{
    struct timespec pause = {0, 10000000L};
    nanosleep(&pause, NULL);
}

static void* librarySymbol(void* library, const char* name)
{
    void* found = dlsym(library, name);
    char what[160];
    snprintf(what, sizeof what, "dlsym finds the library's %s, not the host's", name);
    check(found != NULL && !isHostObject(found), what);
    return found;
}

static unsigned char data[2100000];

int main(void)
{
    char text[256];
    char name[256];
    char logDir[] = "/tmp/tessavo-host-globals-XXXXXX";
    int length = -1;
    void* library;
    const volatile unsigned char* libPocatek;
    const volatile unsigned char* libWriteLg;
    const volatile int* libOutput;
    void* const* libWriteEvent;
    time_t start;
    int n;

    fillPatterns();
    checkPatterns("after load");

    library = dlopen("libTessavo.Communication.so.0", RTLD_NOW | RTLD_NOLOAD);
    check(library != NULL, "the linked library is found by its soname");
    if (library == NULL) {
        printf("%d passed, %d failed\n", passed, failed);
        return 1;
    }
    check(librarySymbol(library, "ftdi") != NULL, "the instance has an address of its own");
    libPocatek = (const volatile unsigned char*)librarySymbol(library, "pocatek");
    libWriteLg = (const volatile unsigned char*)librarySymbol(library, "writeLg");
    libOutput = (const volatile int*)librarySymbol(library, "output");
    libWriteEvent = (void* const*)librarySymbol(library, "ghWriteEvent");
    (void)librarySymbol(library, "wIndex");
    (void)librarySymbol(library, "writeLog");
    if (libPocatek && libWriteLg && libOutput && libWriteEvent) {
        check(*libPocatek == 1 && *libWriteLg == 0 && *libOutput == 0, "the library's own values after load");
        check(*libWriteEvent != NULL, "the library's ghWriteEvent is set");
    }

    check(mkdtemp(logDir) != NULL, "a folder for the log");
    enableLogs(logDir);
    check(initUsbSerial(name, (int)sizeof name, &length) == 1, "initUsbSerial finds the emulator");
    check(sendLink() == 1, "the old identification is answered");
    check(getLinkName(text, (int)sizeof text) > 1 && strcmp(text, "KAVLO") == 0, "the instrument's name");
    checkPatterns("after identification");

    check(startTransferFromKavlo() == 1, "the download starts");
    start = time(NULL);
    while (isFromTransfer() != 0 && time(NULL) - start < 60)
        sleepABit();
    getLastError(text, (int)sizeof text);
    check(strcmp(text, "OK") == 0, "the download ends with OK");
    n = getKavDataLength();
    check(n > 2 && getKavloData(data, (int)sizeof data) == n && data[0] == 0x01, "the export buffer copies out");
    if (libPocatek && libWriteLg) {
        check(*libWriteLg == 1, "the library's writeLg is live: the download thread was started with the log on");
        check(*libPocatek == 1, "the library's pocatek: the receive thread waits for a new frame");
    }
    checkPatterns("after the download");

    resetLibrary();
    enableLogs(NULL);
    checkPatterns("after resetLibrary");
    dlclose(library);

    {
        static const char* const kLogFiles[] = {"comunication.log", "comunication.log.bak"};
        char path[300];
        size_t i;
        for (i = 0; i < sizeof kLogFiles / sizeof kLogFiles[0]; ++i) {
            snprintf(path, sizeof path, "%s/%s", logDir, kLogFiles[i]);
            unlink(path);
        }
        rmdir(logDir);
    }
    printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
