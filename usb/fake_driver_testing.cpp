/*
 * Plays the driver from memory: calls are answered from queued statuses, and received bytes wait
 * in a queue of chunks. Most calls that take a handle go through check(), which records them and
 * asks scripted() for a status before it looks at the handle. deliver() fills the queue and
 * signals the registered event, getQueueStatus() gives the front chunk's size, and read() consumes
 * it and signals again while bytes remain. One mutex guards the state; events are set and the
 * write responder is run after it is released.
 */
#include "usb/fake_driver.h"

#include "core/platform.h"

#include <algorithm>
#include <cstring>

namespace tessavo {

FakeDriver::FakeDriver() : devices_{"Kavlo USB"} {}

void FakeDriver::setDevices(std::vector<std::string> descriptions)
{
    std::lock_guard<std::mutex> lock(mutex_);
    devices_ = std::move(descriptions);
}

void FakeDriver::failNext(Op op, FT_STATUS status, int times)
{
    // Entries queue up per operation, so a status scripted for one operation never delays or
    // answers another.
    std::lock_guard<std::mutex> lock(mutex_);
    statuses_[op].emplace_back(status, times);
}

void FakeDriver::setShortWrite(int written, int times)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Each script entry takes two slots, the count and then the times; write() reads and erases
    // them as a pair.
    shortWrites_.push_back(written);
    shortWrites_.push_back(times);
}

void FakeDriver::deliver(const Bytes& bytes, const std::vector<size_t>& chunks)
{
    Event* event = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t at = 0;
        // Ten bytes with chunks {3, 4} become reads of 3, 4 and 3: what the sizes don't cover
        // forms one last chunk, and sizes beyond the end of the bytes are ignored.
        for (size_t size : chunks) {
            if (at >= bytes.size())
                break;
            const size_t n = std::min(size, bytes.size() - at);
            rx_.emplace_back(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + n));
            at += n;
        }
        if (at < bytes.size())
            rx_.emplace_back(bytes.begin() + static_cast<long>(at), bytes.end());
        // The pointer is copied under the lock and set after it, so a receive thread woken by the
        // signal doesn't run straight into a held mutex. It is null before registration and after
        // a close; the bytes then just wait.
        event = event_;
    }
    if (event != nullptr)
        event->set();
}

void FakeDriver::onWrite(std::function<void(const Bytes& frame)> responder)
{
    std::lock_guard<std::mutex> lock(mutex_);
    responder_ = std::move(responder);
}

std::vector<FakeDriver::Bytes> FakeDriver::frames() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
}

std::vector<std::string> FakeDriver::calls() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

void FakeDriver::clearRecord()
{
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.clear();
    calls_.clear();
}

void FakeDriver::clearScript()
{
    // The devices, the write responder, the open handle, its event and the baud rate stay as they
    // are.
    std::lock_guard<std::mutex> lock(mutex_);
    statuses_.clear();
    shortWrites_.clear();
    rx_.clear();
}

size_t FakeDriver::pendingChunks() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return rx_.size();
}

bool FakeDriver::isOpen() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return open_;
}

bool FakeDriver::notifies() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return open_ && event_ != nullptr;
}

uint32_t FakeDriver::baudRate() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return baud_;
}

// Expects the caller to hold mutex_, as valid() and check() do; the mutex is not recursive, so
// locking here would hang.
FT_STATUS FakeDriver::scripted(Op op, const std::string& call)
{
    // Recorded before the status is chosen, so calls that fail appear in calls() too.
    calls_.push_back(call);
    auto found = statuses_.find(op);
    if (found == statuses_.end() || found->second.empty())
        return FT_OK;
    // These are references into the queue, so the countdown below changes the stored entry. The
    // status is copied out first because the erase would leave the reference dangling.
    auto& [status, times] = found->second.front();
    const FT_STATUS result = status;
    // With times = 2, the first call leaves 1, the second reaches 0 and removes the entry, and the
    // third gets the next entry or FT_OK. A negative count is never decremented, so its entry
    // stays in front until clearScript().
    if (times > 0 && --times == 0)
        found->second.erase(found->second.begin());
    return result;
}

bool FakeDriver::valid(FT_HANDLE handle) const
{
    // The handle has the same value after each open, so open_ is what rejects it once the port is
    // closed.
    return open_ && handle == static_cast<const void*>(&handleToken_);
}

FT_STATUS FakeDriver::check(Op op, FT_HANDLE handle, const std::string& call)
{
    // A scripted failure wins over a bad handle, and is used up even when the handle is bad.
    const FT_STATUS status = scripted(op, call);
    if (status != FT_OK)
        return status;
    return valid(handle) ? FT_OK : FT_INVALID_HANDLE;
}

FT_STATUS FakeDriver::listDeviceCount(uint32_t* count)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const FT_STATUS status = scripted(Op::ListCount, "ListDevices number");
    if (status == FT_OK && count != nullptr)
        *count = static_cast<uint32_t>(devices_.size());
    return status;
}

FT_STATUS FakeDriver::listDescription(int index, char* buffer, size_t capacity)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const FT_STATUS status = scripted(Op::ListDescription, "ListDevices description " + std::to_string(index));
    if (status != FT_OK)
        return status;
    if (index < 0 || static_cast<size_t>(index) >= devices_.size())
        return FT_DEVICE_NOT_FOUND;
    if (buffer != nullptr && capacity > 0) {
        const std::string& d = devices_[static_cast<size_t>(index)];
        // One byte is kept for the zero: "Kavlo USB" in a buffer of 6 becomes "Kavlo".
        const size_t n = std::min(d.size(), capacity - 1);
        std::memcpy(buffer, d.data(), n);
        buffer[n] = '\0';
    }
    return FT_OK;
}

FT_STATUS FakeDriver::open(int index, FT_HANDLE* handle)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const FT_STATUS status = scripted(Op::Open, "Open " + std::to_string(index));
    if (status != FT_OK)
        return status;
    if (index < 0 || static_cast<size_t>(index) >= devices_.size())
        return FT_DEVICE_NOT_FOUND;
    open_ = true;
    *handle = &handleToken_;
    return FT_OK;
}

FT_STATUS FakeDriver::resetDevice(FT_HANDLE handle)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return check(Op::Reset, handle, "ResetDevice");
}

FT_STATUS FakeDriver::setBaudRate(FT_HANDLE handle, uint32_t baud)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const FT_STATUS status = check(Op::SetBaud, handle, "SetBaudRate " + std::to_string(baud));
    // A refused call leaves the earlier rate, so baudRate() tells the last accepted one.
    if (status == FT_OK)
        baud_ = baud;
    return status;
}

FT_STATUS FakeDriver::setDataCharacteristics(FT_HANDLE handle, uint8_t wordLength, uint8_t stopBits, uint8_t parity)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return check(Op::SetData, handle,
                 "SetDataCharacteristics " + std::to_string(wordLength) + " " + std::to_string(stopBits) + " " +
                     std::to_string(parity));
}

FT_STATUS FakeDriver::setFlowControl(FT_HANDLE handle, uint16_t flow, uint8_t xon, uint8_t xoff)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return check(Op::SetFlow, handle,
                 "SetFlowControl " + std::to_string(flow) + " " + std::to_string(xon) + " " + std::to_string(xoff));
}

FT_STATUS FakeDriver::setLatencyTimer(FT_HANDLE handle, uint8_t ms)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return check(Op::SetLatency, handle, "SetLatencyTimer " + std::to_string(ms));
}

FT_STATUS FakeDriver::purge(FT_HANDLE handle, uint32_t mask)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const FT_STATUS status = check(Op::Purge, handle, "Purge " + std::to_string(mask));
    // Only the receive bit has an effect here; purging just the transmit side keeps the waiting
    // chunks.
    if (status == FT_OK && (mask & FT_PURGE_RX) != 0)
        rx_.clear();
    return status;
}

FT_STATUS FakeDriver::setTimeouts(FT_HANDLE handle, uint32_t readMs, uint32_t writeMs)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return check(Op::SetTimeouts, handle, "SetTimeouts " + std::to_string(readMs) + " " + std::to_string(writeMs));
}

FT_STATUS FakeDriver::setEventNotification(FT_HANDLE handle, uint32_t mask, Event* event)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const FT_STATUS status = check(Op::SetEvent, handle, "SetEventNotification " + std::to_string(mask));
    // The mask is recorded but not stored: deliver() signals the event whatever the mask was. A
    // null event ends the registration.
    if (status == FT_OK)
        event_ = event;
    return status;
}

FT_STATUS FakeDriver::getQueueStatus(FT_HANDLE handle, uint32_t* count)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Not recorded: the receive thread polls it all the time.
    auto found = statuses_.find(Op::QueueStatus);
    // scripted() is entered only when a status is waiting, so a poll shows up in calls() only when
    // the script answers it.
    if (found != statuses_.end() && !found->second.empty()) {
        const FT_STATUS status = scripted(Op::QueueStatus, "GetQueueStatus");
        if (status != FT_OK)
            return status;
    }
    if (!valid(handle))
        return FT_INVALID_HANDLE;
    *count = rx_.empty() ? 0 : static_cast<uint32_t>(rx_.front().size());
    return FT_OK;
}

FT_STATUS FakeDriver::read(FT_HANDLE handle, void* buffer, uint32_t count, uint32_t* got)
{
    Event* more = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        *got = 0;
        if (!valid(handle))
            return FT_INVALID_HANDLE;
        if (rx_.empty())
            return FT_OK;
        Bytes& chunk = rx_.front();
        // A read smaller than the chunk leaves the rest in front: 2 bytes taken from a chunk of 5
        // leave 3 for the next read, and the event is signalled for them too. A larger read never
        // runs on into the next chunk.
        const size_t n = std::min<size_t>(count, chunk.size());
        std::memcpy(buffer, chunk.data(), n);
        chunk.erase(chunk.begin(), chunk.begin() + static_cast<long>(n));
        if (chunk.empty())
            rx_.pop_front();
        *got = static_cast<uint32_t>(n);
        // The next chunk "arrives" now, with the driver's signal.
        if (!rx_.empty())
            more = event_;
    }
    if (more != nullptr)
        more->set();
    return FT_OK;
}

FT_STATUS FakeDriver::write(FT_HANDLE handle, const void* buffer, uint32_t count, uint32_t* written)
{
    std::function<void(const Bytes&)> responder;
    Bytes frame;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        *written = 0;
        // A refused write stops here: no frame is kept, no short write is used up and the
        // responder isn't called.
        const FT_STATUS status = check(Op::Write, handle, "Write " + std::to_string(count));
        if (status != FT_OK)
            return status;
        const auto* bytes = static_cast<const unsigned char*>(buffer);
        frame.assign(bytes, bytes + count);
        frames_.push_back(frame);
        *written = count;
        // After setShortWrite(3, 2), two writes of 10 bytes report 3 and the third reports 10.
        // Only the reported count changes; the recorded frame and the one given to the responder
        // stay whole.
        if (shortWrites_.size() >= 2) {
            if (shortWrites_[0] >= 0)
                *written = static_cast<uint32_t>(shortWrites_[0]);
            if (--shortWrites_[1] == 0)
                shortWrites_.erase(shortWrites_.begin(), shortWrites_.begin() + 2);
        }
        // A copy, so that the call below needs no lock and a concurrent onWrite() can't replace
        // the function while it runs.
        responder = responder_;
    }
    if (responder)
        responder(frame);
    return FT_OK;
}

FT_STATUS FakeDriver::getModemStatus(FT_HANDLE handle, uint32_t* status)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const FT_STATUS result = check(Op::ModemStatus, handle, "GetModemStatus");
    if (result == FT_OK && status != nullptr)
        *status = 0x30;
    return result;
}

FT_STATUS FakeDriver::close(FT_HANDLE handle)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const FT_STATUS status = check(Op::Close, handle, "Close");
    if (status == FT_OK) {
        // Chunks still waiting and the baud rate outlive the close, and a later open finds them.
        open_ = false;
        event_ = nullptr;
    }
    return status;
}

}  // namespace tessavo
