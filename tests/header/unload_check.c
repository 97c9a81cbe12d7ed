/*
 * A host that loads the library, opens the port and unloads it again, many
 * times over, with the driver TESSAVO_DRIVER names (the emulator in-process,
 * or the emulator's D2XX library):
 *
 *   unload_check LIBRARY CYCLES sim|d2xx [transfer|sessions]
 *
 * After each unload the library must be gone from the process and no thread
 * it or its driver started may be left: such a thread would run in unmapped
 * code. A D2XX library stays loaded (it is the driver's code, not ours), so
 * its own threads may stay; they must not grow with the cycles. With
 * "transfer" each cycle identifies the instrument and unloads in the middle
 * of a download. With "sessions" each cycle also opens a session context
 * with two emulated instruments of its own (one of each generation),
 * starts a download on both and frees the context in the middle of them
 * before the unload. Run under LeakSanitizer, nothing a cycle allocates may
 * be left behind either.
 *
 * Exit 0 when every cycle passed.
 */
#define _DEFAULT_SOURCE 1

#include <dirent.h>
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "tessavo/session.h"

typedef int (*InitFn)(char*, int, int*);
typedef int (*IntFn)(void);

static int threads(void)
{
    int n = 0;
    struct dirent* entry;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == NULL)
        return -1;
    while ((entry = readdir(tasks)) != NULL)
        if (entry->d_name[0] != '.')
            ++n;
    closedir(tasks);
    return n;
}

/* Whether a file whose name contains `name` is mapped into the process. */
static int mapped(const char* name)
{
    char line[4096];
    int found = 0;
    FILE* maps = fopen("/proc/self/maps", "r");
    if (maps == NULL)
        return -1;
    while (!found && fgets(line, sizeof line, maps) != NULL)
        found = strstr(line, name) != NULL;
    fclose(maps);
    return found;
}

static void* nothing(void* argument)
{
    return argument;
}

static void sleepMs(long ms)
{
    struct timespec t;
    t.tv_sec = ms / 1000;
    t.tv_nsec = (ms % 1000) * 1000000L;
    nanosleep(&t, NULL);
}

static void* symbol(void* library, const char* name)
{
    void* f = dlsym(library, name);
    if (f == NULL) {
        printf("%s is not exported\n", name);
        exit(1);
    }
    return f;
}

/* POSIX lets a data pointer from dlsym become a function pointer; ISO C
   only through its bytes. */
static IntFn intFunction(void* library, const char* name)
{
    void* p = symbol(library, name);
    IntFn f;
    memcpy(&f, &p, sizeof f);
    return f;
}

/* The session functions a cycle uses, through dlsym. */
struct SessionFunctions {
    tsv_status (*contextNew)(unsigned, tsv_context**);
    tsv_status (*contextFree)(tsv_context*);
    tsv_status (*open)(tsv_context*, const char*, unsigned, const tsv_callbacks*, void*, tsv_session**);
    tsv_status (*identify)(tsv_session*, tsv_identity*);
    tsv_status (*startDownload)(tsv_session*, unsigned*);
};

static void resolve(void* library, const char* name, void* slot, size_t size)
{
    void* p = symbol(library, name);
    memcpy(slot, &p, size);
}

/* Opens two sessions, starts a download on each and frees the context while
   they run. */
static int sessionsCycle(void* library, int cycle)
{
    struct SessionFunctions f;
    const char* urls[2] = {"sim:gen=new,chunk=40", "sim:gen=old"};
    tsv_context* context = NULL;
    int k;
    resolve(library, "tsv_context_new", &f.contextNew, sizeof f.contextNew);
    resolve(library, "tsv_context_free", &f.contextFree, sizeof f.contextFree);
    resolve(library, "tsv_open", &f.open, sizeof f.open);
    resolve(library, "tsv_identify", &f.identify, sizeof f.identify);
    resolve(library, "tsv_start_download", &f.startDownload, sizeof f.startDownload);
    if (f.contextNew(0, &context) != TSV_OK) {
        printf("cycle %d: no context\n", cycle);
        return 0;
    }
    for (k = 0; k < 2; ++k) {
        tsv_session* session = NULL;
        if (f.open(context, urls[k], 0, NULL, NULL, &session) != TSV_OK || f.identify(session, NULL) != TSV_OK ||
            f.startDownload(session, NULL) != TSV_OK) {
            printf("cycle %d: %s did not start a download\n", cycle, urls[k]);
            f.contextFree(context);
            return 0;
        }
    }
    sleepMs(5 + (cycle % 5) * 10);
    if (f.contextFree(context) != TSV_OK) {
        printf("cycle %d: tsv_context_free failed\n", cycle);
        return 0;
    }
    return 1;
}

static InitFn initFunction(void* library)
{
    void* p = symbol(library, "initUsbSerial");
    InitFn f;
    memcpy(&f, &p, sizeof f);
    return f;
}

int main(int argc, char** argv)
{
    const char* path;
    const char* base;
    int cycles;
    int transfer;
    int sessions;
    int before;
    int allowed = -1;
    int i;
    if (argc < 4) {
        printf("usage: unload_check LIBRARY CYCLES sim|d2xx [transfer|sessions]\n");
        return 2;
    }
    path = argv[1];
    cycles = atoi(argv[2]);
    transfer = argc > 4 && strcmp(argv[4], "transfer") == 0;
    sessions = argc > 4 && strcmp(argv[4], "sessions") == 0;
    base = strrchr(path, '/') != NULL ? strrchr(path, '/') + 1 : path;
    /* A sanitizer's runtime starts a thread of its own with the first one
       the process creates: it is there before the first load, too. */
    {
        pthread_t t;
        if (pthread_create(&t, NULL, nothing, NULL) == 0)
            pthread_join(t, NULL);
    }
    before = threads();
    if (strcmp(argv[3], "sim") == 0)
        allowed = before;
    for (i = 0; i < cycles; ++i) {
        char name[256];
        int length = 0;
        int now;
        void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (library == NULL) {
            printf("cycle %d: %s\n", i, dlerror());
            return 1;
        }
        if (initFunction(library)(name, (int)sizeof name, &length) != 1) {
            printf("cycle %d: initUsbSerial found no device\n", i);
            return 1;
        }
        if (transfer) {
            IntFn identify = intFunction(library, "sendNewLink");
            if (identify() != 1 && intFunction(library, "sendLink")() != 1) {
                printf("cycle %d: the instrument was not identified\n", i);
                return 1;
            }
            if (intFunction(library, "startTransferFromKavlo")() != 1) {
                printf("cycle %d: the download did not start\n", i);
                return 1;
            }
            sleepMs(20 + (i % 5) * 15);
        }
        if (sessions && !sessionsCycle(library, i))
            return 1;
        if (dlclose(library) != 0) {
            printf("cycle %d: dlclose: %s\n", i, dlerror());
            return 1;
        }
        if (mapped(base) != 0) {
            printf("cycle %d: %s is still mapped after dlclose\n", i, base);
            return 1;
        }
        now = threads();
        /* The D2XX library's own threads, started by the first cycle. */
        if (allowed < 0)
            allowed = now;
        if (now > allowed || (i > 0 && now != allowed)) {
            printf("cycle %d: %d threads after the unload, %d before the first load\n", i, now, before);
            return 1;
        }
    }
    /* A thread left running in unmapped code would have crashed by now. */
    sleepMs(400);
    printf("%d cycles passed, %d threads before, %d after\n", cycles, before, threads());
    return 0;
}
