// The DLL's entry point: it names each notification on standard output and
// does nothing else.
#include <windows.h>

#include <cstdio>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID)
{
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
