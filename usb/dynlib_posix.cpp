#include "usb/dynlib.h"

#include <dlfcn.h>

namespace tessavo {

std::unique_ptr<DynamicLibrary> DynamicLibrary::open(const std::string& path, std::string* why)
{
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        if (why != nullptr) {
            const char* error = dlerror();
            *why = error != nullptr ? error : ("cannot load " + path);
        }
        return nullptr;
    }
    return std::unique_ptr<DynamicLibrary>(new DynamicLibrary(handle));
}

DynamicLibrary::~DynamicLibrary()
{
    // Kept loaded: a driver's own threads may still run in it.
}

void* DynamicLibrary::symbol(const char* name) const
{
    return dlsym(handle_, name);
}

}  // namespace tessavo
