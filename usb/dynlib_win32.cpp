/*
 * Loads a DLL with the Win32 loader, looks up its exports by name and finds the folder of the
 * module that holds this code. open() wraps the module handle in an object, and symbol() queries
 * that handle.
 */
#include "usb/dynlib.h"

#include <windows.h>

namespace tessavo {

std::unique_ptr<DynamicLibrary> DynamicLibrary::open(const std::string& path, std::string* why)
{
    HMODULE module = LoadLibraryA(path.c_str());
    if (module == nullptr) {
        if (why != nullptr)
            *why = "cannot load " + path + " (error " + std::to_string(GetLastError()) + ")";
        return nullptr;
    }
    return std::unique_ptr<DynamicLibrary>(new DynamicLibrary(module));
}

DynamicLibrary::~DynamicLibrary()
{
    // Kept loaded: a driver's own threads may still run in it.
}

std::string DynamicLibrary::directoryOfThisLibrary()
{
    HMODULE self = nullptr;
    // The address of this function identifies the module, so code built into a DLL finds that
    // DLL's folder, not the host program's.
    if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCSTR>(&DynamicLibrary::directoryOfThisLibrary), &self) == 0)
        return {};
    char file[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameA(self, file, MAX_PATH);
    // A result of MAX_PATH means the path was cut off.
    if (n == 0 || n >= MAX_PATH)
        return {};
    const std::string path(file, n);
    const size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

void* DynamicLibrary::symbol(const char* name) const
{
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
}

}  // namespace tessavo
