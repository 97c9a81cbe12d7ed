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

void* DynamicLibrary::symbol(const char* name) const
{
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
}

}  // namespace tessavo
