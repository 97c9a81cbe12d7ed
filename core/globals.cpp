#include "core/globals.h"

#include "core/lasting.h"
#include "core/platform.h"

namespace {

// Created during static initialisation, before `ftdi`.
tessavo::Event* createWriteEvent()
{
    return new tessavo::Event("WriteEvent");
}

tessavo::Event* writeEventObject = createWriteEvent();

// Constructed before `ftdi`, so destroyed after it: once the instance has
// ended its threads and closed the port, what the library keeps for the
// whole process goes too, with the drivers and every thread they started.
// A host that unloads the library keeps nothing of it running or allocated.
struct AfterTheInstance {
    AfterTheInstance() = default;
    AfterTheInstance(const AfterTheInstance&) = delete;
    AfterTheInstance& operator=(const AfterTheInstance&) = delete;
    ~AfterTheInstance()
    {
        if (tessavo::processExiting.load())
            return;
        tessavo::releaseDrivers();
        tessavo::closeWriteEvent();
    }
};
AfterTheInstance afterTheInstance;

void* writeEventHandle()
{
#if defined(_WIN32)
    return writeEventObject->nativeHandle();
#else
    return writeEventObject;
#endif
}

}  // namespace

extern "C" {
TESSAVO_API std::atomic<bool> pocatek{true};
TESSAVO_API std::atomic<int> wIndex{0};
TESSAVO_API void* ghWriteEvent = writeEventHandle();
TESSAVO_API std::atomic<bool> writeLg{false};
TESSAVO_API std::atomic<bool> writeLog{false};
TESSAVO_API int output = 0;
TESSAVO_API FTDI ftdi;
}

unsigned char rxBuffer[kRxBufferSize];

namespace tessavo {

std::atomic<bool> processExiting{false};

std::mutex& exportedReplyLock()
{
    // Never destroyed: the receive thread may still run while statics go away.
    static Lasting<std::mutex> lock;
    return lock.get();
}

void closeWriteEvent()
{
    static std::atomic<bool> closed{false};
    if (closed.exchange(true))
        return;
    // The exported symbol keeps its value: a host that still holds it only
    // sees a closed event, as it did with the instrument software.
    delete writeEventObject;
    writeEventObject = nullptr;
}

}  // namespace tessavo
