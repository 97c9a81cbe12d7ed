// The frame sender. A frame is the length field, the code, its parameters and
// a checksum that makes the 8-bit sum of the whole frame zero; the caller
// builds everything but the checksum.
#include "core/ftdi.h"
#include "usb/reply_state.h"

#include <cstring>
#include <vector>

namespace {

unsigned char checksumOf(const unsigned char* bytes, int count)
{
    unsigned sum = 0;
    for (int i = 0; i < count; ++i)
        sum += bytes[i];
    return static_cast<unsigned char>((0x100 - (sum & 0xFF)) & 0xFF);
}

}  // namespace

bool FTDI::SendUSB(const unsigned char* bytes, int count)
{
    bool ready = false;
    FT_HANDLE handle = nullptr;
    FT_STATUS purged = FT_OTHER_ERROR;
    {
        // Whatever the receive thread holds of an earlier reply is dropped,
        // and the next byte starts a frame. The purge belongs to the same step:
        // no byte that came before it may end up in front of the reply.
        //
        // A frame that came while no command waited (a report nobody asked
        // for, an answer after its command gave up) has signalled `dataEvent`
        // with nobody there to take it: the signal goes with it, or it would
        // end this command's wait before its answer.
        std::lock_guard<std::mutex> lock(replyLock);
        lastResponse.store(255);
        wIndex.store(0);
        pocatek.store(true);
        ready = initialized.load();
        if (ready) {
            dataEvent->reset();
            handle = usbHandle.load();
            purged = driver().purge(handle, FT_PURGE_RX | FT_PURGE_TX);
        }
    }

    if (!ready) {
        log("SendUSB : USB not connected, exit.");
        // Under the port's lock, and only while the port is still down: a
        // port opened meanwhile by initUsbSerial is not ours to close.
        std::lock_guard<std::mutex> port(portLock);
        if (!initialized.load()) {
            if (FT_HANDLE open = usbHandle.exchange(nullptr))
                driver().close(open);
            speed.store(57600);
            deviceIndex.store(-1);
        }
        return false;
    }

    if (purged == FT_OK) {
        if (count < 0 || (count > 0 && bytes == nullptr))
            return false;
        std::vector<unsigned char> frame(static_cast<size_t>(count) + 1);
        if (count > 0)
            std::memcpy(frame.data(), bytes, static_cast<size_t>(count));
        frame[static_cast<size_t>(count)] = checksumOf(bytes, count);
        const uint32_t length = static_cast<uint32_t>(count) + 1;
        uint32_t written = 0;
        const FT_STATUS status = driver().write(handle, frame.data(), length, &written);
        if (written != length)
            logf("data: %i  send: %i ", static_cast<int>(length), static_cast<int>(written));
        if (status != FT_OK) {
            logf("kavlo_err cnt: %i", errorCount.fetch_add(1) + 1);
            return false;
        }
        errorCount.store(0);
        return true;
    }

    if (purged == FT_IO_ERROR) {
        logf("kavlo_io_err cnt: %i", errorCount.fetch_add(1) + 1);
        // Only the handle that failed is dropped; one opened since is kept.
        std::lock_guard<std::mutex> port(portLock);
        FT_HANDLE failed = handle;
        if (usbHandle.compare_exchange_strong(failed, nullptr)) {
            driver().close(handle);
            initialized.store(false);
            speed.store(57600);
            deviceIndex.store(-1);
        }
        return false;
    }
    return false;
}

void FTDI::dropPendingReply()
{
    std::lock_guard<std::mutex> lock(replyLock);
    lastResponse.store(255);
    wIndex.store(0);
    pocatek.store(true);
    dataEvent->reset();
}
