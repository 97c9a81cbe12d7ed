/*
 * The session header as a host sees it, compiled as C89, C99 and C++ with
 * every warning an error, linked against the shared library: two sessions
 * download at once, one from the port the list shows first (a D2XX device
 * of the emulator's D2XX library when the test names it, else "auto"), one
 * from an emulated instrument of its own.
 *
 * Exit 0 when every check passed; the last line is "N passed, N failed".
 */
#include "tessavo/session.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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

/* Written on the callback thread only, read once tsv_context_free has
   joined it. */
static int ends;
static int goodEnds;

static void onEnd(tsv_session* session, void* user, unsigned transfer, tsv_status status, const char* text)
{
    (void)session;
    (void)user;
    (void)transfer;
    if (status == TSV_OK && strcmp(text, "OK") == 0)
        ++goodEnds;
    ++ends;
}

int main(void)
{
    tsv_context* context = NULL;
    tsv_session* first = NULL;
    tsv_session* second = NULL;
    tsv_port_info** ports = NULL;
    size_t count = 0;
    size_t i;
    char url[320] = "auto";
    tsv_callbacks callbacks;
    tsv_identity identity;
    unsigned a = 0;
    unsigned b = 0;
    tsv_status end = TSV_ERR_IO;
    size_t length = 0;
    size_t other = 0;
    unsigned char* data;

    memset(&callbacks, 0, sizeof callbacks);
    callbacks.size = sizeof callbacks;
    callbacks.end = onEnd;
    identity.size = sizeof identity;

    check(strcmp(tsv_strerror(TSV_ERR_WRONG_THREAD), "a blocking call on the callback thread") == 0, "tsv_strerror");
    check(tsv_context_new(0, &context) == TSV_OK, "tsv_context_new");
    check(tsv_list_ports(context, &ports, &count) == TSV_OK && ports != NULL && ports[count] == NULL, "tsv_list_ports");
    for (i = 0; ports != NULL && i < count; ++i)
        if (strncmp(ports[i]->url, "d2xx:serial=", 12) == 0 && url[0] == 'a') {
            strcpy(url, ports[i]->url);
            check(strcmp(ports[i]->description, "KAVLO USB (emulated)") == 0 && ports[i]->has_location == 1 &&
                      !ports[i]->held,
                  "the D2XX port's description and location");
        }
    tsv_free_port_list(ports);
    if (getenv("TESSAVO_SIM") != NULL)
        check(strcmp(url, "d2xx:serial=SIM00001") == 0, "the D2XX port is listed by its serial");

    check(tsv_open(context, url, 0, &callbacks, (void*)"first end", &first) == TSV_OK, "tsv_open (listed)");
    check(tsv_open(context, "sim:id=second,gen=new", 0, &callbacks, (void*)"second end", &second) == TSV_OK,
          "tsv_open (sim)");
    if (first == NULL || second == NULL) {
        printf("%d passed, %d failed\n", passed, failed + 1);
        return 1;
    }
    check(tsv_identify(first, &identity) == TSV_OK && identity.generation == TSV_GENERATION_OLD &&
              strcmp(identity.name, "KAVLO") == 0,
          "tsv_identify (old)");
    check(tsv_identify(second, &identity) == TSV_OK && identity.generation == TSV_GENERATION_NEW,
          "tsv_identify (new)");
    check(tsv_start_download(first, &a) == TSV_OK, "tsv_start_download (first)");
    check(tsv_start_download(second, &b) == TSV_OK, "tsv_start_download (second)");
    check(tsv_start_download(second, NULL) == TSV_ERR_BUSY, "a second start is refused");
    check(tsv_wait(first, a, 120000, &end) == TSV_OK && end == TSV_OK, "tsv_wait (first)");
    check(tsv_wait(second, b, 120000, &end) == TSV_OK && end == TSV_OK, "tsv_wait (second)");

    check(tsv_get_data(first, NULL, 0, &length) == TSV_ERR_BUFFER_TOO_SMALL && length > 2000, "the data's length");
    data = (unsigned char*)malloc(length);
    check(data != NULL && tsv_get_data(first, data, length, &length) == TSV_OK && data[0] == 0x01 &&
              data[length - 1] == 0xF9,
          "tsv_get_data (an export buffer)");
    free(data);
    check(tsv_get_data(second, NULL, 0, &other) == TSV_ERR_BUFFER_TOO_SMALL && other == length,
          "both instruments' buffers have the same length");

    check(tsv_close(first) == TSV_OK, "tsv_close");
    check(tsv_context_free(context) == TSV_OK, "tsv_context_free (closes the second)");
    check(ends == 2 && goodEnds == 2, "one end per transfer, with its status and end text");
    printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
