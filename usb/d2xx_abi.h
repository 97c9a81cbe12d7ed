// The D2XX functions as the library calls them, declared from what we use.
// Our emulator library (FTD2XX.dll / libftd2xx-sim.so) exports the same names
// with these types.
//
// Widths: status and "ULONG" values are `unsigned long` (32-bit on Windows,
// 64-bit on Linux, where passing the wider type is harmless either way);
// "DWORD" values are 32-bit. Output integers are always zero-initialised
// 64-bit cells, so a driver that writes a narrower type still gives the right
// value on a little-endian machine.
#pragma once

#include <cstdint>

#if defined(_WIN32)
#define TESSAVO_D2XX_CALL __stdcall
#else
#define TESSAVO_D2XX_CALL
#endif

namespace tessavo::d2xx {

using Status = unsigned long;
using Handle = void*;
using Dword = uint32_t;
using Ulong = unsigned long;

extern "C" {
using ListDevicesFn = Status(TESSAVO_D2XX_CALL*)(void* arg1, void* arg2, Dword flags);
using OpenFn = Status(TESSAVO_D2XX_CALL*)(int index, Handle* handle);
// FT_OpenEx: `arg` is a zero-terminated serial or description, or the
// location itself, as `flags` says (FT_OPEN_BY_SERIAL_NUMBER 1,
// FT_OPEN_BY_DESCRIPTION 2, FT_OPEN_BY_LOCATION 4).
using OpenExFn = Status(TESSAVO_D2XX_CALL*)(void* arg, Dword flags, Handle* handle);
using ResetDeviceFn = Status(TESSAVO_D2XX_CALL*)(Handle handle);
using SetBaudRateFn = Status(TESSAVO_D2XX_CALL*)(Handle handle, Ulong baud);
using SetDataCharacteristicsFn = Status(TESSAVO_D2XX_CALL*)(Handle handle, unsigned char wordLength,
                                                            unsigned char stopBits, unsigned char parity);
using SetFlowControlFn = Status(TESSAVO_D2XX_CALL*)(Handle handle, unsigned short flow, unsigned char xon,
                                                    unsigned char xoff);
using SetLatencyTimerFn = Status(TESSAVO_D2XX_CALL*)(Handle handle, unsigned char ms);
using PurgeFn = Status(TESSAVO_D2XX_CALL*)(Handle handle, Ulong mask);
using SetTimeoutsFn = Status(TESSAVO_D2XX_CALL*)(Handle handle, Ulong readMs, Ulong writeMs);
using SetEventNotificationFn = Status(TESSAVO_D2XX_CALL*)(Handle handle, Dword mask, void* param);
using GetQueueStatusFn = Status(TESSAVO_D2XX_CALL*)(Handle handle, Dword* count);
using ReadFn = Status(TESSAVO_D2XX_CALL*)(Handle handle, void* buffer, Dword count, Dword* got);
using WriteFn = Status(TESSAVO_D2XX_CALL*)(Handle handle, void* buffer, Dword count, Dword* written);
using GetModemStatusFn = Status(TESSAVO_D2XX_CALL*)(Handle handle, Ulong* status);
using CloseFn = Status(TESSAVO_D2XX_CALL*)(Handle handle);
}

// On Linux the event-notification parameter is a condition variable, its
// mutex and a flag; the driver locks the mutex, sets the flag and signals the
// condition when bytes arrive. On Windows it is a Win32 event HANDLE.
#if !defined(_WIN32)
}  // namespace tessavo::d2xx
#include <pthread.h>
namespace tessavo::d2xx {
struct EventHandle {
    pthread_cond_t eCondVar;
    pthread_mutex_t eMutex;
    int iVar;
};
#endif

}  // namespace tessavo::d2xx
