// An object made in place on its first use and never destroyed: it stays
// usable while a process's static destructors run, in whatever order they
// run (a thread of the library may still take a lock then), and it lives in
// the library's own static storage, so an unload leaves nothing of it
// allocated.
#pragma once

#include <new>

namespace tessavo {

template <typename T>
class Lasting {
public:
    Lasting() { ::new (static_cast<void*>(storage_)) T(); }
    Lasting(const Lasting&) = delete;
    Lasting& operator=(const Lasting&) = delete;
    T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace tessavo
