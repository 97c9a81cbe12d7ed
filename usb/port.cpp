// Finding, opening and configuring the port, starting the receive thread,
// speed changes and the link drop after a driver failure.
#include "core/clock.h"
#include "core/ftdi.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

namespace {

constexpr int kLowestOpenSpeed = 57600;
constexpr uint32_t kTimeoutMs = 1000;
constexpr uint8_t kLatencyMs = 2;

// The description of the first device into `description` (ours, large enough
// for any driver), and at most `capacity` bytes of it into the host's buffer.
// Returns the device index, 0, or -1 when there is none.
int findFirstDevice(FTDI& self, char* name, int capacity, int* nameLength, char* description, size_t size)
{
    int lengthSink = 0;
    if (nameLength == nullptr)
        nameLength = &lengthSink;
    *nameLength = 0;
    description[0] = '\0';

    tessavo::Driver& driver = self.driver();
    // The process's driver choice has its problem to tell once; a driver of
    // the instance's own was opened with its problem reported already.
    const std::string problem = self.hasOwnDriver() ? std::string() : tessavo::takeDriverProblem();
    if (!problem.empty())
        self.logf("%s", problem.c_str());

    uint32_t count = 0;
    if (driver.listDeviceCount(&count) != FT_OK || count == 0)
        return -1;
    if (driver.listDescription(0, description, size) != FT_OK)
        return -1;
    description[size - 1] = '\0';

    // The host's buffer gets what fits; the zero only when there is room.
    const size_t length = std::strlen(description);
    const size_t room = name != nullptr && capacity > 0 ? static_cast<size_t>(capacity) : 0;
    const size_t copied = std::min(length, room);
    if (copied > 0)
        std::memcpy(name, description, copied);
    if (copied < room)
        name[copied] = '\0';
    *nameLength = static_cast<int>(copied);
    return 0;
}

}  // namespace

int FTDI::getFirstUsb(char* name, int capacity, int* nameLength)
{
    char description[kDescriptionSize * 4];
    return findFirstDevice(*this, name, capacity, nameLength, description, sizeof description);
}

bool FTDI::initUsbSerial(char* name, int capacity, int* nameLength)
{
    // The close below would cut a transfer, or its closing switch to the old
    // mode, short: the instrument would stay in the new mode.
    endTransferBeforeClose();
    std::lock_guard<std::mutex> lock(portLock);
    if (FT_HANDLE handle = usbHandle.exchange(nullptr))
        driver().close(handle);
    newMode.store(false);
    newLink.store(false);
    speed.store(kLowestOpenSpeed);

    char description[kDescriptionSize * 4];
    deviceIndex.store(findFirstDevice(*this, name, capacity, nameLength, description, sizeof description));
    if (deviceIndex.load() == -1)
        return false;
    logf("Found USB: '%s'", description);

    if (openSerial(deviceIndex.load(), speed.load())) {
        // Nothing the old port received answers a command on the new one.
        dropPendingReply();
        initialized.store(true);
        return createThreadsLocked();
    }
    initialized.store(false);
    log("Error - initUsbSerial: Not opened!");
    return false;
}

bool FTDI::openSerial(int index, int requested)
{
    tessavo::Driver& driver = this->driver();
    if (FT_HANDLE handle = usbHandle.exchange(nullptr)) {
        driver.resetDevice(handle);
        driver.close(handle);
        deviceIndex.store(-1);
        initialized.store(false);
    }
    // The adapter needs a moment after a close before it opens again.
    tessavo::sleepMs(200);

    FT_HANDLE handle = nullptr;
    const FT_STATUS opened = driver.open(index, &handle);
    const int rate = std::max(requested, kLowestOpenSpeed);
    if (opened != FT_OK) {
        logf("Open USB failed %li", static_cast<long>(opened));
        return false;
    }
    usbHandle.store(handle);

    driver.resetDevice(handle);
    driver.setBaudRate(handle, static_cast<uint32_t>(rate));
    driver.setDataCharacteristics(handle, FT_BITS_8, FT_STOP_BITS_1, FT_PARITY_NONE);
    driver.setFlowControl(handle, FT_FLOW_NONE, 0, 0);
    driver.setLatencyTimer(handle, kLatencyMs);
    driver.purge(handle, FT_PURGE_RX | FT_PURGE_TX);
    if (driver.setTimeouts(handle, kTimeoutMs, kTimeoutMs) != FT_OK) {
        log("Open failed : SetTimeouts");
        return false;
    }
    initialized.store(true);
    logf("open serial USB at speed: %i ", rate);
    return true;
}

bool FTDI::createThreads()
{
    std::lock_guard<std::mutex> lock(portLock);
    return createThreadsLocked();
}

// Every handle the port opens gets the receive event registered before this
// returns: a running thread's event is registered with the new handle here,
// a new thread registers its own before the start is reported. A thread
// that only polled would find each reply by its 100 ms time-out.
bool FTDI::createThreadsLocked()
{
    if (!initialized.load())
        return false;
    tessavo::Driver& driver = this->driver();
    {
        // The thread cannot stop serving while we hold portLock: it ends on
        // its own only after an I/O error, and it decides that under portLock.
        std::unique_lock<std::mutex> state(receiveLock);
        if (readThread && readThread->running() && receiveServing) {
            tessavo::Event* event = receiveEvent;
            state.unlock();
            if (driver.setEventNotification(usbHandle.load(), FT_EVENT_RXCHAR, event) != FT_OK) {
                log("Error when setting FTDI EVENT");
                // A thread that polls helps nobody: it ends, and the next
                // initUsbSerial starts a new one.
                receiveStop.store(true);
                event->set();
                readThread->join();
                receiveStop.store(false);
                return false;
            }
            log("WRITE thread is running ! Nothing to do.");
            return true;
        }
    }
    auto* arg = new (std::nothrow) thread_arg_t{this, logEnabled.load()};
    if (arg == nullptr) {
        logf("SCM:Error while creating WRITE thread dwError = %li\n", 8L);  // out of memory
        return false;
    }
    if (!readThread)
        readThread = std::make_unique<tessavo::Thread>();
    {
        std::lock_guard<std::mutex> state(receiveLock);
        receiveStartDone = false;
        receiveStartOk = false;
        receiveServing = false;
        receiveEvent = nullptr;
    }
    // The thread owns its argument from here on.
    if (!readThread->start(StartWriteThread, arg)) {
        delete arg;
        logf("SCM:Error while creating WRITE thread dwError = %li\n", readThread->lastError());
        return false;
    }
    readThreadId = readThread->id();
    // The thread's start (its first line, its buffers, the registration of
    // its event) is complete before the port counts as served: a second
    // initUsbSerial right after this one finds a running, registered thread.
    std::unique_lock<std::mutex> state(receiveLock);
    receiveChanged.wait(state, [this] { return receiveStartDone; });
    return receiveStartOk;
}

bool FTDI::changeSpeed(int rate)
{
    tessavo::Driver& driver = this->driver();
    const FT_HANDLE handle = usbHandle.load();
    driver.setBaudRate(handle, static_cast<uint32_t>(rate));
    if (driver.setTimeouts(handle, kTimeoutMs, kTimeoutMs) != FT_OK) {
        log("Speed change FAILED");
        return false;
    }
    driver.purge(handle, FT_PURGE_RX | FT_PURGE_TX);
    if (driver.setTimeouts(handle, kTimeoutMs, kTimeoutMs) != FT_OK) {
        log("Cleanup after speed change FAILED");
        return false;
    }
    return true;
}

bool FTDI::setSpeed(int rate)
{
    speed.store(rate);
    if (initialized.load())
        return changeSpeed(rate);
    return false;
}

bool FTDI::CheckUsbFunction()
{
    uint32_t status = 0;
    return driver().getModemStatus(usbHandle.load(), &status) == FT_OK;
}

void FTDI::setUSBError()
{
    newLink.store(false);
    initialized.store(false);
    if (FT_HANDLE handle = usbHandle.exchange(nullptr))
        driver().close(handle);
    speed.store(kLowestOpenSpeed);
    deviceIndex.store(-1);
}
