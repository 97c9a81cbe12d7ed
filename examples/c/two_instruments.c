/*
 * Two instruments downloading at once through the session API, progress by
 * callback, each database saved to a file of its own.
 *
 *   cmake -S . -B build && cmake --build build       (find_package)
 *   cc two_instruments.c $(pkg-config --cflags --libs tessavocommunication) -o two_instruments
 *
 *   ./two_instruments                                 (two emulated instruments)
 *   ./two_instruments d2xx:serial=FT12AB tty:/dev/ttyUSB1
 *   ./two_instruments --list                          (the ports the drivers see)
 *
 * Saves first.bin and second.bin. Exit status 0 when both were saved, 1
 * when one was not.
 */
#include <tessavo/session.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Called on the context's callback thread, one call at a time. */
static void onProgress(tsv_session* session, void* user, unsigned transfer, int value)
{
    (void)session;
    (void)transfer;
    if (value < 1000)
        printf("%s: %d %%\n", (const char*)user, value);
}

static void onEnd(tsv_session* session, void* user, unsigned transfer, tsv_status status, const char* text)
{
    (void)session;
    (void)transfer;
    printf("%s: ended \"%s\" (%s)\n", (const char*)user, text, tsv_strerror(status));
}

static int listPorts(tsv_context* context)
{
    tsv_port_info** ports = NULL;
    size_t count = 0;
    size_t i;
    if (tsv_list_ports(context, &ports, &count) != TSV_OK)
        return 1;
    for (i = 0; i < count; ++i)
        printf("%-40s %-16s %s%s\n", ports[i]->url, ports[i]->serial, ports[i]->description,
               ports[i]->held ? " (held)" : "");
    tsv_free_port_list(ports);
    return 0;
}

/* Waits for the transfer's end and saves the data. */
static int finish(tsv_session* session, unsigned transfer, const char* file)
{
    tsv_status end = TSV_ERR_IO;
    size_t length = 0;
    unsigned char* data;
    FILE* out;
    int ok;
    if (tsv_wait(session, transfer, -1, &end) != TSV_OK || end != TSV_OK)
        return 0;
    tsv_get_data(session, NULL, 0, &length);
    data = (unsigned char*)malloc(length > 0 ? length : 1);
    if (data == NULL || tsv_get_data(session, data, length, &length) != TSV_OK) {
        free(data);
        return 0;
    }
    out = fopen(file, "wb");
    ok = out != NULL && fwrite(data, 1, length, out) == length;
    if (out != NULL && fclose(out) != 0)
        ok = 0;
    free(data);
    if (ok)
        printf("%s: %lu bytes\n", file, (unsigned long)length);
    return ok;
}

int main(int argc, char** argv)
{
    const char* urls[2] = {"sim:id=first,gen=old", "sim:id=second,gen=new"};
    const char* names[2] = {"first", "second"};
    const char* files[2] = {"first.bin", "second.bin"};
    tsv_context* context = NULL;
    tsv_session* sessions[2] = {NULL, NULL};
    unsigned transfers[2] = {0, 0};
    tsv_callbacks callbacks;
    tsv_status status;
    int saved = 0;
    int i;

    if (tsv_context_new(0, &context) != TSV_OK)
        return 1;
    if (argc == 2 && strcmp(argv[1], "--list") == 0) {
        i = listPorts(context);
        tsv_context_free(context);
        return i;
    }
    if (argc == 3) {
        urls[0] = argv[1];
        urls[1] = argv[2];
    } else if (argc != 1) {
        fprintf(stderr, "usage: %s [URL URL | --list]\n", argv[0]);
        tsv_context_free(context);
        return 1;
    }

    memset(&callbacks, 0, sizeof callbacks);
    callbacks.size = sizeof callbacks;
    callbacks.progress = onProgress;
    callbacks.end = onEnd;
    for (i = 0; i < 2; ++i) {
        status = tsv_open(context, urls[i], 0, &callbacks, (void*)names[i], &sessions[i]);
        if (status == TSV_OK)
            status = tsv_identify(sessions[i], NULL);
        if (status == TSV_OK)
            status = tsv_start_download(sessions[i], &transfers[i]);
        if (status != TSV_OK)
            fprintf(stderr, "%s (%s): %s\n", names[i], urls[i], tsv_strerror(status));
    }
    for (i = 0; i < 2; ++i)
        if (transfers[i] != 0)
            saved += finish(sessions[i], transfers[i], files[i]);
    /* Closes both sessions and joins the callback thread. */
    tsv_context_free(context);
    return saved == 2 ? 0 : 1;
}
