/*
 * Identifies the instrument, downloads its database with a progress line and
 * saves the export buffer to a file.
 *
 *   cmake -S . -B build && cmake --build build       (find_package)
 *   cc download.c $(pkg-config --cflags --libs tessavocommunication) -o download
 *
 *   TESSAVO_DRIVER=sim ./download database.bin       (the built-in emulator)
 *
 * Exit status 0 when the database was saved, 1 when it was not, 3 when the
 * decoder reported faults ("ERR: Conversion v1.6 error."): what it could read
 * is saved all the same.
 */
#if !defined(_WIN32) && !defined(_POSIX_C_SOURCE)
#define _POSIX_C_SOURCE 199309L
#endif
#include <tessavo/communication.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#if defined(_WIN32)
#include <windows.h>
#else
#include <time.h>
#endif

static void pause100ms(void)
{
#if defined(_WIN32)
    Sleep(100);
#else
    struct timespec t = {0, 100000000L};
    nanosleep(&t, NULL);
#endif
}

/* A text getter writes no zero byte when the text does not fit: keep one free. */
static const char* text(int (*getter)(char*, int), char* buffer, int size)
{
    int n = getter(buffer, size - 1);
    buffer[n > 0 ? n : 0] = '\0';
    return buffer;
}

int main(int argc, char** argv)
{
    char name[256], version[256], serial[256], end[256];
    int nameLength = 0;
    int shown = -1;
    int newGeneration;

    if (argc != 2) {
        fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 1;
    }
    if (!initUsbSerial(name, (int)sizeof name, &nameLength)) {
        fprintf(stderr, "no instrument found\n");
        return 1;
    }
    /* The new identification first: the one that answers is the generation. */
    newGeneration = sendNewLink();
    if (!newGeneration && !sendLink()) {
        fprintf(stderr, "the instrument did not answer\n");
        resetLibrary();
        return 1;
    }
    printf("%s %s, serial %s, %s generation\n", text(getLinkName, name, sizeof name),
           text(getLinkVersion, version, sizeof version), text(getLinkSerial, serial, sizeof serial),
           newGeneration ? "new" : "old");

    if (!startTransferFromKavlo()) {
        fprintf(stderr, "the download could not be started\n");
        resetLibrary();
        return 1;
    }
    while (isFromTransfer()) {
        int value = getTransferVal();
        if (value != shown) {
            fprintf(stderr, "\rdownload %3d%%", value > 1000 ? value - 1000 : value);
            shown = value;
        }
        pause100ms();
    }
    fprintf(stderr, "\n");

    /* The end text tells how it ended; read it after the flag dropped. */
    text(getLastError, end, sizeof end);
    printf("%s\n", end);
    /* After decoder faults the buffer holds what the decoder could read. */
    const int faults = strcmp(end, "ERR: Conversion v1.6 error.") == 0;
    if (strcmp(end, "OK") == 0 || strcmp(end, "OK - Empty DB") == 0 || faults) {
        /* An empty database leaves 2,100,000 zero bytes: save nothing of them. */
        int length = strcmp(end, "OK - Empty DB") != 0 ? getKavDataLength() : 0;
        unsigned char* data = (unsigned char*)malloc(length > 0 ? (size_t)length : 1);
        FILE* out = fopen(argv[1], "wb");
        int saved = data != NULL && out != NULL;
        if (saved && length > 0)
            saved = getKavloData(data, length) == length && fwrite(data, 1, (size_t)length, out) == (size_t)length;
        if (out != NULL && fclose(out) != 0)
            saved = 0;
        free(data);
        resetLibrary();
        if (!saved) {
            fprintf(stderr, "%s could not be written\n", argv[1]);
            return 1;
        }
        printf("%d bytes saved to %s%s\n", length, argv[1], faults ? " (what the decoder could read)" : "");
        return faults ? 3 : 0;
    }
    resetLibrary();
    return 1;
}
