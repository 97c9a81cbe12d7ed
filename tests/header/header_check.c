/*
 * The public header as a host sees it, compiled as C89, C99 and C++ with every
 * warning an error: the functions and the data symbols it declares link
 * against the shared library and behave as the header says, against the
 * emulator (TESSAVO_DRIVER=sim:gen=old, set by the test).
 *
 * Exit 0 when every check passed; the last line is "N passed, N failed".
 */
#if !defined(_WIN32) && !defined(_POSIX_C_SOURCE)
#define _POSIX_C_SOURCE 199309L
#endif
#include "tessavo/communication.h"
#include "tessavo/session.h"

#include <stdio.h>
#include <string.h>
#include <time.h>
#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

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

static void sleepABit(void)
{
#if defined(_WIN32)
    Sleep(10);
#else
    struct timespec pause;
    pause.tv_sec = 0;
    pause.tv_nsec = 10000000L;
    nanosleep(&pause, NULL);
#endif
}

/*
 * The import check as a host calls it: the struct's size set first, a
 * verdict, counts and a text back; the downloaded sample is lossy for the
 * old generation and a database for the new one.
 */
static void importCheck(const unsigned char* downloaded, int n)
{
    static const unsigned char clean[] = {0x01, 0x02, 0x30, 'A', 0x00, 0xF2, 0xF1};
    static const unsigned char garbage[] = {0x01, 0x02, 'g', 'a', 'r', 'b'};
    tsv_import_check result;
    memset(&result, 0, sizeof result);
    check(tsv_check_import(TSV_GENERATION_OLD, clean, sizeof clean, &result) == TSV_ERR_INVALID_ARGUMENT,
          "a result without its size is refused");
    result.size = sizeof result;
    check(tsv_check_import(3, clean, sizeof clean, &result) == TSV_ERR_INVALID_ARGUMENT, "an unknown generation is refused");
    check(tsv_check_import(TSV_GENERATION_OLD, NULL, 5, &result) == TSV_ERR_INVALID_ARGUMENT, "no data with a size is refused");
    check(tsv_check_import(TSV_GENERATION_OLD, clean, sizeof clean, &result) == TSV_OK &&
              result.verdict == TSV_IMPORT_CLEAN && result.refused == 0 && result.customers == 1 && result.empty == 0,
          "one customer is clean");
    check(tsv_check_import(TSV_GENERATION_NEW, garbage, sizeof garbage, &result) == TSV_OK &&
              result.verdict == TSV_IMPORT_UNREADABLE && result.refused == 1 && result.forcible == 1 &&
              strstr(result.text, "does not read as a database") != NULL,
          "garbage does not read as a database");
    check(tsv_check_import(TSV_GENERATION_OLD, downloaded, (size_t)n, &result) == TSV_OK &&
              result.verdict == TSV_IMPORT_LOSSY && result.lost_equipment > 0 &&
              result.lost_equipment <= result.equipment && result.swallowing_checks > 0 &&
              strstr(result.text, "would lose records") != NULL,
          "a download uploaded as it is loses equipment in the old generation");
    check(tsv_check_import(TSV_GENERATION_NEW, downloaded, (size_t)n, &result) == TSV_OK &&
              result.verdict == TSV_IMPORT_CLEAN && result.customers > 0,
          "a download reads as a database in the new generation");
}

/* Polls as a host does, for at most a minute. */
static int waitForDownload(void)
{
    const time_t start = time(NULL);
    while (isFromTransfer() != 0 && time(NULL) - start < 60)
        sleepABit();
    return isFromTransfer() == 0;
}

/*
 * The data symbols as the header tells a host to read them: declared by the
 * header on Windows; on Linux through dlsym on the library's handle, since
 * an executable's copy of a shared library's variable is not the library's.
 */
#if defined(_WIN32)
#define LIBRARY_DATA(type, name) ((type*)&name)
#else
static void* librarySymbol(const char* name)
{
    void* library = dlopen("libTessavo.Communication.so.0", RTLD_LAZY);
    void* found = library != NULL ? dlsym(library, name) : NULL;
    if (library != NULL)
        dlclose(library); /* still loaded: the program links it */
    return found;
}
#define LIBRARY_DATA(type, name) ((type*)librarySymbol(#name))
#endif

static unsigned char data[2100000];

int main(void)
{
    static const unsigned char import[] = {0x01, 0xF1, 0x07, 0xF7};
    char text[256];
    char name[256];
    int length = -1;
    int n;
    const void* const instance = LIBRARY_DATA(const void, ftdi);
    const volatile unsigned char* const thePocatek = LIBRARY_DATA(const volatile unsigned char, pocatek);
    const volatile int* const theWIndex = LIBRARY_DATA(const volatile int, wIndex);
    void* const* const theGhWriteEvent = LIBRARY_DATA(void* const, ghWriteEvent);
    const volatile unsigned char* const theWriteLg = LIBRARY_DATA(const volatile unsigned char, writeLg);
    const volatile unsigned char* const theWriteLog = LIBRARY_DATA(const volatile unsigned char, writeLog);
    const volatile int* const theOutput = LIBRARY_DATA(const volatile int, output);

    /* The data symbols as a freshly loaded library holds them. */
    check(instance != NULL, "ftdi links: a host may take its address");
    if (!thePocatek || !theWIndex || !theGhWriteEvent || !theWriteLg || !theWriteLog || !theOutput) {
        printf("FAILED: a data symbol is missing\n");
        return 1;
    }
    check(*thePocatek == 1, "pocatek reads 1: the next byte begins a frame");
    check(*theWIndex == 0, "wIndex reads 0");
    check(*theWriteLg == 0 && *theWriteLog == 0, "no transfer thread logs");
    check(*theOutput == 0, "output reads 0");
    check(*theGhWriteEvent != NULL, "ghWriteEvent is set");

    /* A literal, as C++ hosts write it: const-correct, no warning. */
    enableLogs("no-such-directory-so-the-log-stays-off");
    enableLogs(NULL);

    check(isInitialized() == 0, "not initialised before initUsbSerial");
    check(getLastError(text, (int)sizeof text) == 1 && text[0] == '\0', "empty end text after load: one zero byte");
    check(getKavDataLength() == 0, "no data after load");
    check(getKavloData(data, 0) == 0, "an empty buffer copies out as nothing");

    /* initUsbSerial's length leaves the zero byte out; the zero byte only when there is room. */
    check(initUsbSerial(name, (int)sizeof name, &length) == 1, "initUsbSerial finds the emulator");
    check(length > 0 && (size_t)length == strlen(name), "nameLength counts the characters, not the zero byte");
    if (length > 0 && length < (int)sizeof name) {
        int again = -1;
        memset(name, '#', sizeof name);
        check(initUsbSerial(name, length, &again) == 1, "a second initUsbSerial");
        check(again == length && name[length] == '#', "a description that fills the buffer gets no zero byte");
    }
    check(isInitialized() == 1, "initialised");

    check(sendLink() == 1, "the old identification is answered");
    check(getLinkName(text, 16) == 6 && strcmp(text, "KAVLO") == 0, "\"KAVLO\" returns 6, the zero byte counted");
    memset(text, '#', sizeof text);
    check(getLinkName(text, 3) == 3 && memcmp(text, "KAV#", 4) == 0, "a name cut to fit gets no zero byte");
    check(getLinkName(NULL, 16) == 0 && getLinkName(text, 0) == 0, "no buffer, no copy");
    check(getLinkVersion(text, (int)sizeof text) > 1 && getKavloVersion() == 10, "V1.6 gives the version number 10");
    check(getLinkSerial(text, (int)sizeof text) > 1, "the instrument has a serial number");
    check(isNewMode() == 0, "old mode");

    check(startTransferFromKavlo() == 1, "the download starts");
    check(waitForDownload(), "the download ends");
    getLastError(text, (int)sizeof text);
    check(strcmp(text, "OK") == 0, "the download ends with OK");
    n = getKavDataLength();
    check(n > 2 && n == getTransferDataLength(), "the export buffer has a length");
    if (n > 2 && n <= (int)sizeof data) {
        check(getKavloData(data, n - 1) == -1, "too small a buffer copies nothing");
        check(getKavloData(data, (int)sizeof data) == n, "the data copies out");
        check(data[0] == 0x01 && data[n - 1] == 0xF9, "an export buffer: customer section first, instrument block last");
        importCheck(data, n);
    }
    check(*thePocatek == 1 && *theWIndex == 0, "the receive thread waits for a new frame");

    /* A const buffer goes in without a cast. */
    check(setKavloData(import, (int)sizeof import) == (int)sizeof import, "setKavloData takes a const buffer");
    check(getKavDataLength() == (int)sizeof import, "the import buffer is the data now");

    resetLibrary();
    check(isInitialized() == 0, "resetLibrary closes the device");
    check(startTransferFromKavlo() == 0, "no download without a device");

    /* The version macros agree with each other and with the build's version. */
    sprintf(text, "%d.%d.%d", TESSAVO_VERSION_MAJOR, TESSAVO_VERSION_MINOR, TESSAVO_VERSION_PATCH);
    check(strcmp(text, TESSAVO_VERSION_STRING) == 0, "TESSAVO_VERSION_STRING is MAJOR.MINOR.PATCH");
    check(strcmp(TESSAVO_VERSION_STRING, TESSAVO_PROJECT_VERSION) == 0, "the version macros are the project's version");

    printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
