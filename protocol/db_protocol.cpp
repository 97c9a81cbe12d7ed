// The database protocol of the new mode: the database moves as one byte
// stream in data frames with a two-byte length field at 115200 baud.
#include "core/ftdi.h"

#include "core/clock.h"
#include "protocol/reply_window.h"
#include "usb/reply_state.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

constexpr int kNoAnswer = 255;
constexpr int kOldSpeed = 57600;
constexpr int kNewSpeed = 115200;
// The line needs a moment after a change of speed before the next frame.
constexpr int kSpeedSettleMs = 200;
// Preparing for a write may take the instrument minutes: it is polled in
// 2-second waits, 200 of them at most.
constexpr int kPrepareWaitMs = 2000;
constexpr int kPrepareWaits = 200;
// A data frame's length field is 16 bits and counts code and checksum too.
constexpr int kMaxWriteCount = 0xFFFF - 2;

}  // namespace

// Sent in the old framing; the answer comes in it too, and the frames after
// it in the new one.
bool FTDI::sendSwitchModeNew()
{
    static const unsigned char command[] = {0x02, 0x81};
    const bool switched = exchange(command, sizeof command, 10000, true) == 0x81;
    newMode.store(switched);
    if (switched) {
        setSpeed(kNewSpeed);
        tessavo::sleepMs(kSpeedSettleMs);
    }
    log(switched ? "      ... OK" : "      ... FAIL");
    return switched;
}

// The library returns to the old mode whatever the answer: an instrument that
// did not hear us is brought back by the next identification.
bool FTDI::sendSwitchModeOld()
{
    static const unsigned char command[] = {0x00, 0x02, 0x82};
    log("Switch to OLD mode...");
    const bool ok = exchange(command, sizeof command, 3000, true) == 0x82;
    log(ok ? "      ... OK" : "      ... FAIL");
    setSpeed(kOldSpeed);
    tessavo::sleepMs(kSpeedSettleMs);
    newMode.store(false);
    return ok;
}

int FTDI::sendNewDbStatus()
{
    static const unsigned char command[] = {0x02, 0x24};
    dbStatus.store(100);
    if (exchange(command, sizeof command, 10000, true) != 0x24)
        return -1;
    dbStatus.store(lastPage.load());
    return dbStatus.load();
}

int FTDI::sendGetDbData()
{
    static const unsigned char command[] = {0x00, 0x02, 0x25};
    tessavo::ReplyWindow window(*this, tessavo::Awaited::Data);
    return exchange(command, sizeof command, 3000, true);
}

int FTDI::sendResendDbData()
{
    static const unsigned char command[] = {0x00, 0x02, 0x27};
    tessavo::ReplyWindow window(*this, tessavo::Awaited::Data);
    return exchange(command, sizeof command, 3000, true);
}

bool FTDI::sendAbortData()
{
    static const unsigned char command[] = {0x00, 0x02, 0x28};
    // The request counts as answered whatever the instrument says.
    abortRequested.store(false);
    const bool ok = exchange(command, sizeof command, 3000, true) == 0x28;
    if (!ok)
        log("SendAbort FAILED !");
    return ok;
}

// Sent in the old mode. The instrument accepts with 0x2A at once and sends
// 0x2B when it is ready to take data, which may take minutes.
bool FTDI::sendWritePrepare(int& bufferLength, int& transferLength)
{
    static const unsigned char command[] = {0x02, 0x29};
    log("SendWritePrepare ...");
    bufferLength = 0;
    const int packet = maxPacketSize.load();
    transferLength = packet > 10 ? packet - 10 : packet;

    prepareAccepted.store(false);
    const int accepted = exchange(command, sizeof command, 5000, true);
    // The ready answer follows the accept by the instrument's preparing time,
    // which can be shorter than this thread takes to read the accept on a
    // busy host: a ready answer after a decoded accept is both at once.
    const bool readyAlready = accepted == 0x2B && prepareAccepted.load();
    if (accepted != 0x2A && !readyAlready) {
        logf("ERR: %02X ...", accepted);
        return false;
    }

    preparing.store(true);
    {
        // Drop whatever is half received, as a send does: the next frame is
        // the ready answer.
        std::lock_guard<std::mutex> lock(replyLock);
        wIndex.store(0);
        pocatek.store(true);
        // Only the accepting answer is cleared: a frame decoded since then is
        // the one the wait is for, and its signal is still pending.
        int accepting = 0x2A;
        lastResponse.compare_exchange_strong(accepting, kNoAnswer);
    }
    if (readyAlready) {
        // The wait for the accept may have taken the ready answer's signal
        // with its own; one already given since is taken here, not left to
        // the next command (the receive thread gives it just after decoding).
        dataEvent->wait(0);
    }
    for (int i = 0; i < kPrepareWaits && !readyAlready; ++i) {
        if (dataEvent->wait(kPrepareWaitMs) == tessavo::WaitResult::Signalled)
            break;
        // Ending on exitRequested lets the instance be destroyed without
        // waiting out the preparation.
        if (abortRequested.load() || exitRequested.load())
            break;
        log("waiting for PREPARE... ");
    }
    preparing.store(false);

    {
        // The upload sends what the buffer holds, never more.
        std::lock_guard<std::mutex> lock(dataLock);
        bufferLength = dataBuffer ? std::clamp(dataLength.load(), 0, dataCapacity.load()) : 0;
    }
    const bool ready = lastResponse.load() == 0x2B;
    logf("   ... %s    buffLen = %i transferLen = %i", ready ? "OK" : "FAIL", bufferLength, transferLength);
    return ready;
}

// One frame of the upload: bytes offset .. offset + count - 1 of the data
// buffer. A range outside the buffer, or too long for a frame, is not sent.
int FTDI::sendWriteData(int offset, int count)
{
    logf("sendWriteData: %i --- %lld", offset, static_cast<long long>(offset) + count - 1);
    std::vector<unsigned char> frame;
    {
        std::lock_guard<std::mutex> lock(dataLock);
        const unsigned char* data = dataBuffer.get();
        const int capacity = dataCapacity.load();
        if (data == nullptr || offset < 0 || count < 0 || count > kMaxWriteCount || offset > capacity ||
            count > capacity - offset) {
            logf("sendWriteData: %i bytes at %i are outside the data buffer (%i)", count, offset, capacity);
            return kNoAnswer;
        }
        frame.resize(static_cast<size_t>(count) + 3);
        frame[0] = static_cast<unsigned char>(((count + 2) >> 8) & 0xFF);
        frame[1] = static_cast<unsigned char>((count + 2) & 0xFF);
        frame[2] = 0x2C;
        if (count > 0)
            std::memcpy(frame.data() + 3, data + offset, static_cast<size_t>(count));
    }

    // A host's abort ends the wait for the answer: the upload then ends as aborted.
    const int response = exchange(frame.data(), static_cast<int>(frame.size()), 10000, true, nullptr, true);
    logf("  ... %s", response == 0x2C ? "OK" : "FAIL");
    if (response == 0x2C)
        lastPage.store(offset + count - 1);
    return response;
}

bool FTDI::sendEndData()
{
    static const unsigned char command[] = {0x00, 0x02, 0x26};
    return exchange(command, sizeof command, 3000, true) == 0x26;
}

// Database status: code 0x24 and the status byte (free memory in percent).
int FTDI::decode_db_status(int n, const unsigned char* p)
{
    if (p == nullptr || n < 2)
        return kNoAnswer;
    lastPage.store(p[1]);
    return 0x24;
}

// One data frame of a download: every byte after the code is appended to the
// download buffer. Bytes that do not fit, or that arrive while the buffer is
// not a download buffer, are dropped and mark the download as overflowed; it
// fails at its end.
int FTDI::decode_get_db_data(int n, const unsigned char* p)
{
    const int count = p != nullptr && n > 1 ? n - 1 : 0;
    int dropped = 0;
    const bool awaited = tessavo::storeIfAwaited(*this, tessavo::Awaited::Data, [&] {
        std::lock_guard<std::mutex> lock(dataLock);
        unsigned char* buffer = dataBuffer.get();
        if (!dataIsDownload.load() || buffer == nullptr) {
            dropped = count;
        } else {
            const int capacity = dataCapacity.load();
            const int at = dataReceived.load();
            const int room = at >= 0 && at < capacity ? capacity - at : 0;
            const int taken = std::min(count, room);
            if (taken > 0) {
                std::memcpy(buffer + at, p + 1, static_cast<size_t>(taken));
                dataReceived.store(at + taken);
            }
            dropped = count - taken;
        }
        if (dropped > 0)
            dataOverflow.store(true);
    });
    if (!awaited) {
        if (count > 0)
            logf("Data frame without a request, %i bytes dropped", count);
    } else if (dropped > 0) {
        logf("Data buffer overflow: %i bytes dropped", dropped);
    }
    return 0x25;
}

// End of the database stream: what came is the data. Only the download
// that owns the buffer, while it waits for a data frame, takes it so: an
// upload's end-of-data answer, or one nobody asked for, leaves the buffer's
// length alone, and the length never passes what the buffer holds.
int FTDI::decode_end_of_data(int, const unsigned char*)
{
    const bool awaited = tessavo::storeIfAwaited(*this, tessavo::Awaited::Data, [&] {
        std::lock_guard<std::mutex> lock(dataLock);
        if (dataIsDownload.load() && dataBuffer)
            dataLength.store(std::clamp(dataReceived.load(), 0, dataCapacity.load()));
    });
    if (!awaited)
        log("End of data without a request");
    return 0x26;
}

// Progress report: code 0xA0 and a 16-bit value, high byte first. A report
// without its value leaves the last one.
int FTDI::decode_progres_v16(int n, const unsigned char* p)
{
    if (p == nullptr || n < 3) {
        logf("Progress report too short (%i bytes)", n);
        return 0xA0;
    }
    lastPage.store(p[1] * 256 + p[2]);
    return 0xA0;
}
