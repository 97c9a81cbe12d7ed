/*
 * Loads a shared library through the dlfcn calls, looks up its symbols, and finds the folder of
 * the module this code is in.
 */
#include "usb/dynlib.h"

#include <dlfcn.h>

namespace tessavo {

std::unique_ptr<DynamicLibrary> DynamicLibrary::open(const std::string& path, std::string* why)
{
    // RTLD_NOW binds every function at once, so an unresolved one fails here and not at a later
    // call.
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

std::string DynamicLibrary::directoryOfThisLibrary()
{
    Dl_info info{};
    // Any address inside this module would do; its own is at hand.
    if (dladdr(reinterpret_cast<void*>(&DynamicLibrary::directoryOfThisLibrary), &info) == 0 ||
        info.dli_fname == nullptr)
        return {};
    const std::string file = info.dli_fname;
    const size_t slash = file.rfind('/');
    // "/opt/a/lib.so" gives "/opt/a/".
    return slash == std::string::npos ? std::string() : file.substr(0, slash + 1);
}

void* DynamicLibrary::symbol(const char* name) const
{
    return dlsym(handle_, name);
}

}  // namespace tessavo
