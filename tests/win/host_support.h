/*
 * What the Windows host programs share: counting checks, and calling the
 * library's functions through the pointers GetProcAddress hands out.
 */
#ifndef TESSAVO_HOST_SUPPORT_H
#define TESSAVO_HOST_SUPPORT_H

#include <windows.h>

#include <stdio.h>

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

/* The closing line the test scripts read. */
static int finish(void)
{
    printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}

typedef void (*AnyFn)(void);
typedef int (*IntFn)(void);
typedef void (*VoidFn)(void);
typedef int (*GetTextFn)(char*, int);
typedef int (*InitFn)(char*, int, int*);
typedef int (*DataFn)(unsigned char*, int);
typedef void (*DirFn)(char*);

/* GetProcAddress hands out every symbol as a function pointer. */
#define FUNCTION(type, dll, name) ((type)(AnyFn)GetProcAddress(dll, name))

#endif
