/*
 * Transfers through the Windows DLL as a host application runs them, against
 * the emulator's FTD2XX.dll placed beside the library: identify, download the
 * database, upload it back, and download again.
 *
 * Usage: flows_check DLL OUTFILE
 * Exit 0 when every check passed; the last line is "N passed, N failed".
 * The downloaded bytes are written to OUTFILE so that the script can compare
 * the two generations of the emulated instrument.
 */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "host_support.h"

static HMODULE dll;

static int waitWhile(IntFn running)
{
    int polls = 0;
    while (running() != 0 && polls < 20 * 60 * 10) {
        Sleep(20);
        ++polls;
    }
    return running() == 0;
}

int main(int argc, char** argv)
{
    char text[256];
    int length = 0;
    unsigned char* first = NULL;
    int firstLength = 0;

    if (argc < 3) {
        printf("usage: flows_check DLL OUTFILE\n");
        return 2;
    }
    setvbuf(stdout, NULL, _IONBF, 0);
    dll = LoadLibraryA(argv[1]);
    check(dll != NULL, "LoadLibrary");
    if (dll == NULL) {
        return finish();
    }
    {
        InitFn initUsbSerial = FUNCTION(InitFn, dll, "initUsbSerial");
        IntFn sendNewLink = FUNCTION(IntFn, dll, "sendNewLink");
        IntFn sendLink = FUNCTION(IntFn, dll, "sendLink");
        IntFn startFrom = FUNCTION(IntFn, dll, "startTransferFromKavlo");
        IntFn isFrom = FUNCTION(IntFn, dll, "isFromTransfer");
        IntFn startTo = FUNCTION(IntFn, dll, "startTransferToKavlo");
        IntFn isTo = FUNCTION(IntFn, dll, "isToTransfer");
        IntFn dataLength = FUNCTION(IntFn, dll, "getKavDataLength");
        IntFn progress = FUNCTION(IntFn, dll, "getTransferVal");
        DataFn getData = FUNCTION(DataFn, dll, "getKavloData");
        DataFn setData = FUNCTION(DataFn, dll, "setKavloData");
        GetTextFn lastError = FUNCTION(GetTextFn, dll, "getLastError");
        GetTextFn linkName = FUNCTION(GetTextFn, dll, "getLinkName");
        int round;

        check(initUsbSerial(text, (int)sizeof text, &length) == 1 && length > 0, "initUsbSerial finds the emulator");
        check(sendNewLink() == 1 || sendLink() == 1, "the instrument identifies itself");
        check(linkName(text, (int)sizeof text) > 1, "the instrument has a name");

        for (round = 0; round < 2; ++round) {
            unsigned char* data;
            int n;
            check(startFrom() == 1, "download starts");
            check(waitWhile(isFrom), "download ends");
            check(progress() >= 1, "progress reported");
            lastError(text, (int)sizeof text);
            check(strcmp(text, "OK") == 0, "download ends with OK");
            if (strcmp(text, "OK") != 0)
                printf("  end text: %s\n", text);
            n = dataLength();
            check(n > 0, "the download holds data");
            if (n <= 0)
                break;
            data = (unsigned char*)malloc((size_t)n);
            check(getData(data, n - 1) == -1, "a too small destination is refused");
            check(getData(data, n) == n, "the data is copied out");
            if (round == 0) {
                FILE* out = fopen(argv[2], "wb");
                if (out != NULL) {
                    fwrite(data, 1, (size_t)n, out);
                    fclose(out);
                }
                first = data;
                firstLength = n;
                check(setData(data, n) == n, "setKavloData takes the buffer back");
                check(startTo() == 1, "upload starts");
                check(waitWhile(isTo), "upload ends");
                lastError(text, (int)sizeof text);
                check(strncmp(text, "OK", 2) == 0, "upload ends with OK");
                if (strncmp(text, "OK", 2) != 0)
                    printf("  end text: %s\n", text);
            } else {
                /* The export buffer always opens with the customer section and
                   closes with the instrument block. */
                check(data[0] == 0x01 && data[n - 1] == 0xF9, "the second download is an export buffer");
                check(firstLength > 0, "the first download held data");
                free(data);
            }
        }
        free(first);
    }
    check(FreeLibrary(dll) != 0, "FreeLibrary");
    return finish();
}
