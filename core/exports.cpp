// The exported C boundary: each function forwards to the instance. Nothing
// here throws; null pointers and negative sizes from the host are answered
// as empty texts and buffers.
#define TESSAVO_BUILDING_LIBRARY 1
#include "tessavo/communication.h"

#include "core/globals.h"

#include <atomic>
#include <cstring>
#include <string>
#include <type_traits>

// The header declares the data symbols with the C types of their storage:
// one byte for the flags, an int, a pointer.
static_assert(sizeof(std::atomic<bool>) == 1 && std::atomic<bool>::is_always_lock_free,
              "pocatek, writeLg and writeLog are declared as one unsigned char");
static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free,
              "wIndex is declared as an int");
static_assert(std::is_same_v<decltype(ghWriteEvent), void*> && std::is_same_v<decltype(output), int>,
              "ghWriteEvent is declared as a pointer, output as an int");

namespace {

int copyText(const std::string& field, char* buffer, int capacity)
{
    if (buffer == nullptr || capacity <= 0)
        return 0;
    try {
        const std::string text = ftdi.textOf(field);
        int n = static_cast<int>(text.size()) + 1;
        if (n > capacity)
            n = capacity;
        // n = length + 1 copies the terminating zero too.
        std::memcpy(buffer, text.c_str(), static_cast<size_t>(n));
        return n;
    } catch (...) {
        buffer[0] = '\0';
        return 0;
    }
}

}  // namespace

extern "C" {

TESSAVO_EXPORT int isInitialized(void) { return ftdi.IsInitialized() ? 1 : 0; }
TESSAVO_EXPORT int checkUsbFunction(void) { return ftdi.CheckUsbFunction() ? 1 : 0; }

TESSAVO_EXPORT int initUsbSerial(char* name, int capacity, int* nameLength)
{
    int lengthSink = 0;
    char nameSink[1] = {0};
    if (name == nullptr || capacity < 0) {
        name = nameSink;
        capacity = 0;
    }
    return ftdi.initUsbSerial(name, capacity, nameLength != nullptr ? nameLength : &lengthSink) ? 1 : 0;
}

// The host's commands wait while a procedure's closing switch to the old mode
// is under way (its end text is in and isFromTransfer reads 0 already): sent
// in between, a command would take the switch's answer, or go out in the
// framing and at the speed of the mode the switch is leaving.
TESSAVO_EXPORT int sendLink(void)
{
    ftdi.finishClosingSwitch();
    return ftdi.sendLink() ? 1 : 0;
}
TESSAVO_EXPORT int sendNewLink(void)
{
    ftdi.finishClosingSwitch();
    return ftdi.sendNewLink() ? 1 : 0;
}
TESSAVO_EXPORT int sendSwitchModeNew(void)
{
    ftdi.finishClosingSwitch();
    return ftdi.sendSwitchModeNew() ? 1 : 0;
}
TESSAVO_EXPORT int sendSwitchModeOld(void)
{
    ftdi.finishClosingSwitch();
    return ftdi.sendSwitchModeOld() ? 1 : 0;
}
TESSAVO_EXPORT int sendNewDbStatus(void)
{
    ftdi.finishClosingSwitch();
    return ftdi.sendNewDbStatus();
}
TESSAVO_EXPORT int getLinkName(char* buffer, int capacity) { return copyText(ftdi.linkName, buffer, capacity); }
TESSAVO_EXPORT int getLinkVersion(char* buffer, int capacity) { return copyText(ftdi.linkVersion, buffer, capacity); }
TESSAVO_EXPORT int getLinkSerial(char* buffer, int capacity) { return copyText(ftdi.linkSerial, buffer, capacity); }
TESSAVO_EXPORT int getKavloVersion(void) { return ftdi.kavloVersion.load(); }
TESSAVO_EXPORT int getLastPage(void) { return ftdi.lastPage.load(); }
TESSAVO_EXPORT int getTransferVal(void) { return ftdi.getTransferVal(); }
TESSAVO_EXPORT int startTransferFromKavlo(void) { return ftdi.startTransferFromKavlo() ? 1 : 0; }
TESSAVO_EXPORT int isFromTransfer(void) { return ftdi.isFromTransfer() ? 1 : 0; }
TESSAVO_EXPORT int isNewMode(void) { return ftdi.newMode.load() ? 1 : 0; }
TESSAVO_EXPORT int isAbort(void) { return ftdi.isAbort() ? 1 : 0; }
TESSAVO_EXPORT void setAbort(void) { ftdi.SetAbort(); }
TESSAVO_EXPORT int getLastError(char* buffer, int capacity) { return copyText(ftdi.lastError, buffer, capacity); }
TESSAVO_EXPORT int getKavDataLength(void) { return ftdi.getKavDataLength(); }
TESSAVO_EXPORT int getTransferDataLength(void) { return ftdi.getTransferDataLength(); }

TESSAVO_EXPORT int getKavloData(unsigned char* buffer, int capacity)
{
    if (buffer == nullptr || capacity < 0)
        capacity = 0;
    // A null buffer with a zero length still answers as a zero-sized copy.
    unsigned char sink[1];
    return ftdi.GetKavloData(buffer != nullptr ? buffer : sink, capacity);
}

TESSAVO_EXPORT int setKavloData(const unsigned char* data, int size)
{
    if (data == nullptr || size < 0)
        size = 0;
    static const unsigned char empty[1] = {0};
    return ftdi.SetKavloData(data != nullptr ? data : empty, size);
}

TESSAVO_EXPORT int startTransferToKavlo(void) { return ftdi.startTransferToKavlo() ? 1 : 0; }
TESSAVO_EXPORT int isToTransfer(void) { return ftdi.isToTransfer() ? 1 : 0; }
TESSAVO_EXPORT void setOldMode(void)
{
    // The framing must not change under the closing switch either.
    ftdi.finishClosingSwitch();
    ftdi.newMode.store(false);
}
TESSAVO_EXPORT void enableLogs(const char* dir) { ftdi.EnableLog(dir != nullptr ? dir : ""); }
TESSAVO_EXPORT void resetLibrary(void) { ftdi.ResetLibrary(); }

}  // extern "C"
