// The DLL's entry point: it names each notification on standard output and
// notes a detach at the process's end.
#include "core/globals.h"

#include <windows.h>

#include <cstdio>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved)
{
    // A detach with `reserved` set is the process ending, not FreeLibrary.
    if (reason == DLL_PROCESS_DETACH && reserved != nullptr)
        tessavo::processExiting.store(true);
    const char* name = nullptr;
    switch (reason) {
    case DLL_PROCESS_ATTACH: name = "DLL_PROCESS_ATTACH"; break;
    case DLL_PROCESS_DETACH: name = "DLL_PROCESS_DETACH"; break;
    case DLL_THREAD_ATTACH: name = "DLL_THREAD_ATTACH"; break;
    case DLL_THREAD_DETACH: name = "DLL_THREAD_DETACH"; break;
    default: break;
    }
    if (name != nullptr) {
        std::printf("%s\n", name);
        std::fflush(stdout);
    }
    return TRUE;
}
