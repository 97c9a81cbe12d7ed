// A scripted driver for tests. It records every operation and every frame
// written, answers with scripted statuses, and delivers scripted replies in
// chosen chunks, one chunk per read; each chunk after the first comes with a
// signal of its own, as if it had just arrived.
#pragma once

#include "usb/driver.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace tessavo {

class FakeDriver : public Driver {
public:
    using Bytes = std::vector<unsigned char>;

    enum class Op {
        ListCount, ListDescription, Open, Reset, SetBaud, SetData, SetFlow, SetLatency, Purge,
        SetTimeouts, SetEvent, QueueStatus, Read, Write, ModemStatus, Close
    };

    FakeDriver();

    // ---- script -----------------------------------------------------------
    // The attached devices' descriptions (default: one device, "Kavlo USB").
    void setDevices(std::vector<std::string> descriptions);
    // The next `times` calls of `op` answer `status` (times < 0: every call
    // from now on). Scripted statuses are used in the order they were given.
    void failNext(Op op, FT_STATUS status, int times = 1);
    // The written count that the next writes report (-1: the full count).
    void setShortWrite(int written, int times = 1);
    // Bytes that arrive now, split into reads of the given sizes (empty: one
    // read). The receive event is signalled.
    void deliver(const Bytes& bytes, const std::vector<size_t>& chunks = {});
    // Called for every frame written, outside the driver's lock; it may call
    // deliver() to answer.
    void onWrite(std::function<void(const Bytes& frame)> responder);

    // ---- record -----------------------------------------------------------
    std::vector<Bytes> frames() const;   // every frame written, in order
    std::vector<std::string> calls() const;  // e.g. "SetBaudRate 57600"
    void clearRecord();
    // Forgets the scripted failures and short writes and the bytes still
    // waiting: the device as it was just opened (a fuzzer's next input).
    void clearScript();
    size_t pendingChunks() const;
    bool isOpen() const;
    // A receive event is registered with the open handle (a close drops the
    // registration, as the real driver does).
    bool notifies() const;
    uint32_t baudRate() const;

    // ---- Driver -----------------------------------------------------------
    FT_STATUS listDeviceCount(uint32_t* count) override;
    FT_STATUS listDescription(int index, char* buffer, size_t capacity) override;
    FT_STATUS open(int index, FT_HANDLE* handle) override;
    FT_STATUS resetDevice(FT_HANDLE handle) override;
    FT_STATUS setBaudRate(FT_HANDLE handle, uint32_t baud) override;
    FT_STATUS setDataCharacteristics(FT_HANDLE handle, uint8_t wordLength, uint8_t stopBits,
                                     uint8_t parity) override;
    FT_STATUS setFlowControl(FT_HANDLE handle, uint16_t flow, uint8_t xon, uint8_t xoff) override;
    FT_STATUS setLatencyTimer(FT_HANDLE handle, uint8_t ms) override;
    FT_STATUS purge(FT_HANDLE handle, uint32_t mask) override;
    FT_STATUS setTimeouts(FT_HANDLE handle, uint32_t readMs, uint32_t writeMs) override;
    FT_STATUS setEventNotification(FT_HANDLE handle, uint32_t mask, Event* event) override;
    FT_STATUS getQueueStatus(FT_HANDLE handle, uint32_t* count) override;
    FT_STATUS read(FT_HANDLE handle, void* buffer, uint32_t count, uint32_t* got) override;
    FT_STATUS write(FT_HANDLE handle, const void* buffer, uint32_t count, uint32_t* written) override;
    FT_STATUS getModemStatus(FT_HANDLE handle, uint32_t* status) override;
    FT_STATUS close(FT_HANDLE handle) override;

private:
    // A scripted status for `op`, or FT_OK; also records the call.
    FT_STATUS scripted(Op op, const std::string& call);
    bool valid(FT_HANDLE handle) const;
    FT_STATUS check(Op op, FT_HANDLE handle, const std::string& call);

    mutable std::mutex mutex_;
    std::vector<std::string> devices_;
    std::map<Op, std::vector<std::pair<FT_STATUS, int>>> statuses_;
    std::vector<int> shortWrites_;  // (written count) pairs flattened: count, times
    std::deque<Bytes> rx_;          // chunks waiting, one per read
    std::vector<Bytes> frames_;
    std::vector<std::string> calls_;
    std::function<void(const Bytes&)> responder_;
    Event* event_ = nullptr;
    int handleToken_ = 0;  // address of this member is the open handle
    bool open_ = false;
    uint32_t baud_ = 0;
};

}  // namespace tessavo
