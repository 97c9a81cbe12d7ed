// Loading a shared library at run time.
#pragma once

#include <memory>
#include <string>

namespace tessavo {

class DynamicLibrary {
public:
    // Null with `why` set when the file cannot be loaded.
    static std::unique_ptr<DynamicLibrary> open(const std::string& path, std::string* why);
    ~DynamicLibrary();
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;

    // The folder this library was loaded from, with a trailing separator;
    // empty when unknown.
    static std::string directoryOfThisLibrary();

    // The address of `name`, or null.
    void* symbol(const char* name) const;

private:
    explicit DynamicLibrary(void* handle) : handle_(handle) {}
    void* handle_;
};

}  // namespace tessavo
