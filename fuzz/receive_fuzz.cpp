// Fuzzes the receive path: the frame reassembly in both length widths, the
// checksum, the dispatch by response code and the answer decoders behind it,
// between the commands a host sends, on a scripted driver. The receiver
// runs on the fuzzer's own thread, one driver read per pass, and every wait
// and sleep is scaled to nothing, so an input runs the same way every time
// and never waits for a clock.
//
// An input is a flags byte and a script of steps. A step is an op byte
// (op % 6 picks the kind) and its arguments; numbers are big-endian:
//   0 read     size (2), that many bytes: one driver read of what the
//              instrument sent
//   1 command  which (1, modulo 17) and its arguments (below); the reads
//              right after a command are its reply: they arrive when the
//              command has written its frame, while it waits
//   2 buffer   which (1: none, download, upload), size (2, its low 14
//              bits: up to 16,383 bytes, several frames' worth): the data
//              buffer as a download start or setKavloData leaves it
//   3 pages    first (2), count (1, at most 64), length (1): pages for the
//              block writes
//   4 host     which (1): abort request, setOldMode, empty the page store,
//              resetLibrary, open the port again (initUsbSerial without
//              starting a thread: a receiver that ended is replaced), the
//              encoder of an old-generation upload start on the data buffer
//              (four an input; later ones are passed over)
//   5 fault    which (1): the driver's next answer to one operation (link
//              lost or error on the queue status, on the purge; a refused or
//              short write)
// Commands: 0 link, 1 new link, 2 database status, 3 start transfer, 4 next
// page, 5 last page, 6 one page (block, 2), 7 write one block (page, 2),
// 8 re-initialise, 9 switch to the new mode, 10 switch to the old mode,
// 11 data request, 12 resend request, 13 abort, 14 write preparation,
// 15 write data (offset, 3; count, 2), 16 end of data.
// Flags: bit 0 turns the log lines on (formatted, never written).
//
// After every pass and every step the reply state must hold together: the
// receive count within the receive buffer, lastResponse a response code or
// 255, the data length and the received count within the data buffer (never
// above its size), the page store made of pages of sane numbers and sizes,
// and the store and the received count changed only while a request for
// them waits. A broken rule aborts, and libFuzzer reports the input.
//
// One instance, one driver and one open port serve every input: what
// an input may change is reset before the next (the instance's fields, the
// driver's scripted faults and waiting bytes, the receive state, the
// encoder's shared accumulator), and the port is opened again only when an
// input closed it.
#include "codec/encoder.h"
#include "core/clock.h"
#include "core/ftdi.h"
#include "core/globals.h"
#include "transfer/common.h"
#include "usb/receiver.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace {


void check(bool condition)
{
    if (!condition)
        std::abort();
}

// ---- the driver ----------------------------------------------------------

// The library's driver for the whole run: one device, one handle, and the
// script of the current input. It behaves as the tests' scripted fake
// (usb/fake_driver.h) does for what the fuzzer uses, without what only a test
// reads afterwards: no call or frame is recorded, and the bytes of a reply are
// read straight from the input, so a driver call costs no allocation.
class InputDriver : public tessavo::Driver {
public:
    // The script an input may set: the next answers of the queue status, the
    // purge and the write, and short writes.
    enum class Op { QueueStatus, Purge, Write, Count };

    // Called for every frame written; it may deliver the reply.
    std::function<void()> onWrite;

    // The device as it was just opened: no scripted answer, no byte waiting.
    void clearScript()
    {
        for (Faults& faults : faults_)
            faults.clear();
        shortWrites_ = 0;
        rx_.clear();
        rxHead_ = 0;
    }
    void failNext(Op op, FT_STATUS status) { faults_[static_cast<int>(op)].push_back(status); }
    // The next write reports no byte written.
    void shortWrite() { ++shortWrites_; }
    // Bytes that arrive now, one read per chunk; they stay the caller's and
    // must outlive their reads.
    void deliver(const uint8_t* bytes, size_t size)
    {
        if (size > 0)
            rx_.push_back({bytes, size});
        if (event_ != nullptr)
            event_->set();
    }
    size_t pendingChunks() const { return rx_.size() - rxHead_; }
    bool isOpen() const { return open_; }

    FT_STATUS listDeviceCount(uint32_t* count) override
    {
        *count = 1;
        return FT_OK;
    }
    FT_STATUS listDescription(int index, char* buffer, size_t capacity) override
    {
        if (index != 0)
            return FT_DEVICE_NOT_FOUND;
        if (buffer != nullptr && capacity > 0)
            std::snprintf(buffer, capacity, "%s", "Kavlo USB");
        return FT_OK;
    }
    FT_STATUS open(int index, FT_HANDLE* handle) override
    {
        if (index != 0)
            return FT_DEVICE_NOT_FOUND;
        open_ = true;
        *handle = token();
        return FT_OK;
    }
    FT_STATUS resetDevice(FT_HANDLE handle) override { return valid(handle); }
    FT_STATUS setBaudRate(FT_HANDLE handle, uint32_t) override { return valid(handle); }
    FT_STATUS setDataCharacteristics(FT_HANDLE handle, uint8_t, uint8_t, uint8_t) override { return valid(handle); }
    FT_STATUS setFlowControl(FT_HANDLE handle, uint16_t, uint8_t, uint8_t) override { return valid(handle); }
    FT_STATUS setLatencyTimer(FT_HANDLE handle, uint8_t) override { return valid(handle); }
    FT_STATUS purge(FT_HANDLE handle, uint32_t mask) override
    {
        const FT_STATUS status = scripted(Op::Purge, handle);
        if (status == FT_OK && (mask & FT_PURGE_RX) != 0) {
            rx_.clear();
            rxHead_ = 0;
        }
        return status;
    }
    FT_STATUS setTimeouts(FT_HANDLE handle, uint32_t, uint32_t) override { return valid(handle); }
    FT_STATUS setEventNotification(FT_HANDLE handle, uint32_t, tessavo::Event* event) override
    {
        const FT_STATUS status = valid(handle);
        if (status == FT_OK)
            event_ = event;
        return status;
    }
    FT_STATUS getQueueStatus(FT_HANDLE handle, uint32_t* count) override
    {
        const FT_STATUS status = scripted(Op::QueueStatus, handle);
        if (status == FT_OK)
            *count = pendingChunks() == 0 ? 0 : static_cast<uint32_t>(rx_[rxHead_].size);
        return status;
    }
    FT_STATUS read(FT_HANDLE handle, void* buffer, uint32_t count, uint32_t* got) override
    {
        *got = 0;
        const FT_STATUS status = valid(handle);
        if (status != FT_OK || pendingChunks() == 0)
            return status;
        Chunk& chunk = rx_[rxHead_];
        const size_t n = std::min<size_t>(count, chunk.size);
        std::memcpy(buffer, chunk.bytes, n);
        chunk.bytes += n;
        chunk.size -= n;
        if (chunk.size == 0 && ++rxHead_ == rx_.size()) {
            rx_.clear();
            rxHead_ = 0;
        }
        *got = static_cast<uint32_t>(n);
        // The next chunk "arrives" now, with the driver's signal.
        if (pendingChunks() > 0 && event_ != nullptr)
            event_->set();
        return FT_OK;
    }
    FT_STATUS write(FT_HANDLE handle, const void*, uint32_t count, uint32_t* written) override
    {
        *written = 0;
        const FT_STATUS status = scripted(Op::Write, handle);
        if (status != FT_OK)
            return status;
        *written = count;
        if (shortWrites_ > 0) {
            --shortWrites_;
            *written = 0;
        }
        if (onWrite)
            onWrite();
        return FT_OK;
    }
    FT_STATUS getModemStatus(FT_HANDLE handle, uint32_t* status) override
    {
        const FT_STATUS result = valid(handle);
        if (result == FT_OK && status != nullptr)
            *status = 0x30;
        return result;
    }
    FT_STATUS close(FT_HANDLE handle) override
    {
        const FT_STATUS status = valid(handle);
        if (status == FT_OK) {
            open_ = false;
            event_ = nullptr;
        }
        return status;
    }

private:
    struct Chunk {
        const uint8_t* bytes;
        size_t size;
    };
    // A handful of answers at most per input; kept in place between inputs.
    using Faults = std::vector<FT_STATUS>;

    FT_HANDLE token() { return &handleToken_; }
    FT_STATUS valid(FT_HANDLE handle) { return open_ && handle == token() ? FT_OK : FT_INVALID_HANDLE; }
    // The scripted answer comes first, whatever the handle, as in the tests' fake.
    FT_STATUS scripted(Op op, FT_HANDLE handle)
    {
        Faults& faults = faults_[static_cast<int>(op)];
        if (!faults.empty()) {
            const FT_STATUS status = faults.front();
            faults.erase(faults.begin());
            return status;
        }
        return valid(handle);
    }

    std::array<Faults, static_cast<int>(Op::Count)> faults_;
    int shortWrites_ = 0;
    std::vector<Chunk> rx_;  // from rxHead_ on: the chunks waiting, one per read
    size_t rxHead_ = 0;
    tessavo::Event* event_ = nullptr;
    int handleToken_ = 0;  // its address is the open handle
    bool open_ = false;
};

// ---- the script ----------------------------------------------------------

enum Kind { kRead, kCommand, kBuffer, kPages, kHost, kFault, kKinds };
constexpr int kCommands = 17;

struct Step {
    int kind = kRead;
    int which = 0;
    uint32_t a = 0;
    uint32_t b = 0;
    uint32_t c = 0;
    const uint8_t* bytes = nullptr;  // kRead
    size_t size = 0;
};

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool more() const { return at_ < size_; }
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    uint32_t number(int bytes)
    {
        uint32_t value = 0;
        for (int i = 0; i < bytes; ++i)
            value = value << 8 | byte();
        return value;
    }
    // Up to `count` bytes from here on; fewer at the end of the input.
    const uint8_t* take(size_t count, size_t* taken)
    {
        *taken = std::min(count, size_ - at_);
        const uint8_t* start = data_ + at_;
        at_ += *taken;
        return start;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// Into `steps`, which keeps its storage from one input to the next.
void parse(Reader& in, std::vector<Step>& steps)
{
    steps.clear();
    while (in.more()) {
        Step s;
        s.kind = in.byte() % kKinds;
        switch (s.kind) {
        case kRead:
            s.bytes = in.take(in.number(2), &s.size);
            break;
        case kCommand:
            s.which = in.byte() % kCommands;
            if (s.which == 6 || s.which == 7)
                s.a = in.number(2);
            if (s.which == 15) {
                s.a = in.number(3);
                s.b = in.number(2);
            }
            break;
        case kBuffer:
            s.which = in.byte() % 3;
            s.a = in.number(2);
            break;
        case kPages:
            s.a = in.number(2);
            s.b = in.byte();
            s.c = in.byte();
            break;
        default:
            s.which = in.byte();
            break;
        }
        steps.push_back(s);
    }
}

// Which replies may fill shared storage while a command waits.
enum class Window { None, Pages, Data };

Window windowOf(int command)
{
    if (command >= 4 && command <= 6)
        return Window::Pages;
    if (command == 11 || command == 12)
        return Window::Data;
    return Window::None;
}

// Bytes for pages.
const unsigned char* pattern()
{
    static const std::vector<unsigned char> bytes = [] {
        std::vector<unsigned char> made(0x10000);
        for (size_t i = 0; i < made.size(); ++i)
            made[i] = static_cast<unsigned char>(i * 31 + (i >> 8));
        return made;
    }();
    return bytes.data();
}

// Bytes for upload buffers: zeros. What the receive path and the encoder
// step make of an upload buffer here is its size against the lengths the
// answers set; contents are the encoder fuzzer's work. A pattern would be
// parsed again by every encoder step, the same bytes each time, at the cost
// of most of an input's time.
const unsigned char* uploadBytes()
{
    static const std::vector<unsigned char> bytes(0x10000);
    return bytes.data();
}

// The log directory of the inputs that log: a file rather than a folder, so
// that every line is formatted and none is written. The first line's open
// fails at once (in a real folder where nothing may be created, as /proc,
// the kernel looks the name up and tries to create it first), and the
// instance's log then drops lines without trying for a while.
constexpr const char* kNoLogFiles = "/dev/null";

// ---- one input -------------------------------------------------------------

// What lives for the whole run: the instance and its fake driver.
struct Harness {
    InputDriver* driver = nullptr;  // owned by the library
    std::unique_ptr<FTDI> f;
};

// The host's copy of the data buffer: its storage is kept from one input to
// the next.
std::vector<unsigned char>& copyBuffer()
{
    static std::vector<unsigned char> buffer;
    return buffer;
}

class Run {
public:
    Run(InputDriver* fake, FTDI* instance, bool logOn) : fake_(fake), f_(instance)
    {
        // What the last input may have changed, back to a fresh instance's
        // state with the port open at the old speed.
        fake_->clearScript();
        FTDI& f = *f_;
        std::memset(f.rxBuffer, 0, kRxBufferSize);
        f.wIndex.store(0);
        f.pocatek.store(true);
        tessavo::codec::resetMeasurementAccumulator();

        f.logEnabled.store(logOn);
        f.abortRequested.store(false);
        f.fromTransfer.store(false);
        f.toTransfer.store(false);
        f.closingSwitch.store(false);
        f.receiveStop.store(false);
        for (std::string* text : {&f.linkName, &f.linkSerial, &f.linkVersion, &f.lastError})
            f.setText(*text, "");
        f.maxPacketSize.store(0);
        f.kavloVersion.store(0);
        f.lastResponse.store(255);
        f.lastPage.store(0);
        f.dbStatus.store(100);
        f.pages.clear();
        f.dataBuffer.reset();
        f.dataLength.store(0);
        f.dataReceived.store(0);
        f.dataCapacity.store(0);
        f.dataIsDownload.store(false);
        f.dataOverflow.store(false);
        f.newMode.store(false);
        f.newLink.store(false);
        f.errorCount.store(0);
        std::memset(f.message, 0, sizeof f.message);
        f.maxProgress.store(0);
        f.preparing.store(false);
        f.dataEvent->reset();
        f.speed.store(57600);
        if (!f.initialized.load() || f.usbHandle.load() == nullptr || !fake_->isOpen())
            check(f.openSerial(0, 57600));
        receiver_ = std::make_unique<tessavo::ReceivePath>(f, logOn);
        fake_->onWrite = [this] { deliverReply(); };
    }

    // What the input allocated goes with it: libFuzzer takes an input that
    // leaves more allocations than it found for a leak, and scans the heap.
    ~Run()
    {
        fake_->onWrite = nullptr;
        fake_->clearScript();
        FTDI& f = *f_;
        f.pages.clear();
        f.dataBuffer.reset();
        f.dataLength.store(0);
        f.dataCapacity.store(0);
        f.dataIsDownload.store(false);
        for (std::string* text : {&f.linkName, &f.linkSerial, &f.linkVersion, &f.lastError}) {
            std::lock_guard<std::mutex> lock(f.textLock);
            std::string().swap(*text);
        }
    }

    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    void execute(const std::vector<Step>& steps)
    {
        for (size_t i = 0; i < steps.size();)
            i = step(steps, i);
        checkPages();
    }

    // The step at `i` with the reads that follow it; the index after them.
    size_t step(const std::vector<Step>& steps, size_t i)
    {
        const Step& s = steps[i];
        size_t end = s.kind == kRead ? i : i + 1;
        while (end < steps.size() && steps[end].kind == kRead)
            ++end;
        if (s.kind == kRead) {
            // Bytes nobody asked for, or late ones: no command waits.
            setReply(steps, i, end);
        } else if (s.kind == kCommand) {
            setReply(steps, i + 1, end);
            command(s);
        } else {
            fixture(s);
            end = i + 1;
        }
        // What a command did not take while it waited (it wrote
        // nothing) arrives now.
        deliverReply();
        checkState();
        return end;
    }

    // When the input is done.
    void finish() const { checkPages(); }

private:
    void setReply(const std::vector<Step>& steps, size_t from, size_t to)
    {
        for (size_t j = from; j < to; ++j) {
            if (steps[j].size == 0)
                continue;  // no read without bytes
            replyChunks_.push_back({steps[j].bytes, steps[j].size});
        }
    }

    // The reply arrives in the driver, and the receiver takes it read by read.
    void deliverReply()
    {
        if (replyChunks_.empty())
            return;
        for (const Chunk& chunk : replyChunks_)
            fake_->deliver(chunk.bytes, chunk.size);
        replyChunks_.clear();
        const size_t pagesBefore = f_->pages.size();
        const int receivedBefore = f_->dataReceived.load();
        // Every pass reads at least one byte while the link is up; the bound
        // only guards the fuzzer against its own mistakes.
        for (int passes = 0; receiverAlive_ && fake_->pendingChunks() > 0 && f_->usbHandle.load() != nullptr;
             ++passes) {
            check(passes < 1 << 20);
            receiverAlive_ = receiver_->pass();
            checkReplyState();
            if (window_ != Window::Pages)
                check(f_->pages.size() == pagesBefore);
            if (window_ != Window::Data)
                check(f_->dataReceived.load() == receivedBefore);
        }
    }

    void command(const Step& s)
    {
        FTDI& f = *f_;
        window_ = windowOf(s.which);
        int code = 0;
        switch (s.which) {
        case 0:
            f.sendLink();
            break;
        case 1:
            f.sendNewLink();
            break;
        case 2: {
            const int status = f.sendNewDbStatus();
            check(status >= -1 && status <= 255);
            check(f.dbStatus.load() == (status == -1 ? 100 : status));
            break;
        }
        case 3:
            f.sendStartTransfer();
            break;
        case 4:
            code = f.sendNextPage();
            break;
        case 5:
            code = f.sendLastPage();
            break;
        case 6:
            f.getOnePage(static_cast<int>(s.a));
            break;
        case 7:
            code = f.sendOnePage(static_cast<int>(s.a));
            break;
        case 8:
            f.reinitKavlo();
            break;
        case 9:
            check(f.sendSwitchModeNew() == f.newMode.load());
            break;
        case 10:
            f.sendSwitchModeOld();
            check(!f.newMode.load());
            break;
        case 11:
            code = f.sendGetDbData();
            break;
        case 12:
            code = f.sendResendDbData();
            break;
        case 13:
            f.sendAbortData();
            check(!f.abortRequested.load());
            break;
        case 14: {
            int bufferLength = -1;
            int transferLength = -1;
            f.sendWritePrepare(bufferLength, transferLength);
            check(!f.preparing.load());
            break;
        }
        case 15:
            code = f.sendWriteData(static_cast<int>(s.a), static_cast<int>(s.b));
            break;
        default:
            f.sendEndData();
            break;
        }
        check(code >= 0 && code <= 255);
        window_ = Window::None;
    }

    void fixture(const Step& s)
    {
        FTDI& f = *f_;
        switch (s.kind) {
        case kBuffer: {
            // A larger buffer reaches nothing a smaller one does not; it
            // only costs its allocation and the encoder's walk.
            const int size = static_cast<int>(s.a & 0x3FFF);
            if (s.which == 2) {
                check(f.SetKavloData(uploadBytes(), size) == size);
                break;
            }
            // What a download start leaves, or the buffer of a fresh instance.
            f.dataBuffer.reset();
            f.dataCapacity.store(0);
            f.dataIsDownload.store(false);
            f.dataLength.store(0);
            if (s.which == 1) {
                f.dataReceived.store(0);
                f.dataOverflow.store(false);
                f.dataBuffer = std::make_unique<unsigned char[]>(static_cast<size_t>(std::max(size, 1)));
                f.dataCapacity.store(size);
                f.dataIsDownload.store(true);
                f.dataLength.store(size);
            }
            break;
        }
        case kPages: {
            const uint32_t count = std::min<uint32_t>(s.b, 64);
            for (uint32_t i = 0; i < count; ++i)
                tessavo::insertPage(f.pages, static_cast<int>(s.a + i), pattern() + 32 * i, static_cast<int>(s.c));
            break;
        }
        case kHost:
            switch (s.which % 6) {
            case 0:
                f.SetAbort();
                break;
            case 1:
                f.newMode.store(false);  // setOldMode
                break;
            case 2:
                checkPages();
                f.pages.clear();
                break;
            case 3:
                f.ResetLibrary();
                break;
            case 5: {
                // An old-generation upload start: the encoder reads the
                // data buffer, whatever the answers before did to it. Two
                // input bytes ask for a whole encode; past a few per input
                // a repeat finds nothing new (two show the accumulator
                // carried from one encode into the next) and only slows
                // the input down.
                if (++encodes_ > kMaxEncodes)
                    break;
                std::lock_guard<std::mutex> lock(f.dataLock);
                tessavo::transfer::encodeImport(f);
                break;
            }
            default:
                // initUsbSerial's steps; the running receiver serves the new
                // handle, as the receive thread does.
                if (FT_HANDLE handle = f.usbHandle.exchange(nullptr))
                    f.driver().close(handle);
                f.newMode.store(false);
                f.newLink.store(false);
                f.speed.store(57600);
                if (f.openSerial(0, 57600)) {
                    f.initialized.store(true);
                    if (!receiverAlive_) {
                        receiver_ = std::make_unique<tessavo::ReceivePath>(f, f.logEnabled.load());
                        receiverAlive_ = true;
                    }
                }
                break;
            }
            break;
        case kFault:
            switch (s.which % 6) {
            case 0:
                fake_->failNext(InputDriver::Op::QueueStatus, FT_IO_ERROR);
                break;
            case 1:
                fake_->failNext(InputDriver::Op::QueueStatus, FT_OTHER_ERROR);
                break;
            case 2:
                fake_->failNext(InputDriver::Op::Purge, FT_IO_ERROR);
                break;
            case 3:
                fake_->failNext(InputDriver::Op::Purge, FT_OTHER_ERROR);
                break;
            case 4:
                fake_->failNext(InputDriver::Op::Write, FT_OTHER_ERROR);
                break;
            default:
                fake_->shortWrite();
                break;
            }
            break;
        default:
            break;
        }
    }

    // What every pass must leave.
    void checkReplyState() const
    {
        const int w = f_->wIndex.load();
        check(w >= 0 && w < kRxBufferSize);
        const int response = f_->lastResponse.load();
        check(response >= 0 && response <= 255);
        const int capacity = f_->dataCapacity.load();
        check(capacity >= 0);
        // No answer stretches the length past what the buffer holds.
        const int length = f_->dataLength.load();
        check(length >= 0 && length <= (f_->dataBuffer ? capacity : 0));
        if (f_->dataIsDownload.load()) {
            const int received = f_->dataReceived.load();
            check(received >= 0 && received <= capacity);
        }
    }

    // Pages are only ever added, so the store is walked once, when the
    // input is done or before the host empties it.
    void checkPages() const
    {
        for (const auto& [number, page] : f_->pages) {
            check(number >= 0 && number < 4 * 0x10000);
            check(page.data != nullptr && page.length >= 0 && page.length <= kRxBufferSize);
        }
    }

    // What every step must leave, besides.
    void checkState()
    {
        checkReplyState();
        // The host copies the data out as it would after a transfer.
        const int length = f_->getKavDataLength();
        // Each state of the buffer is copied once: a step that left it as it
        // was has nothing new to show.
        const Copied now{f_->dataBuffer.get(), length, f_->dataReceived.load()};
        if (now == copied_)
            return;
        copied_ = now;
        if (length > 0 && f_->dataBuffer) {
            copy_.assign(static_cast<size_t>(length), 0xA5);
            check(f_->GetKavloData(copy_.data(), length) == length);
            check(std::memcmp(copy_.data(), f_->dataBuffer.get(), static_cast<size_t>(length)) == 0);
        }
    }

    InputDriver* fake_;
    FTDI* f_;
    std::unique_ptr<tessavo::ReceivePath> receiver_;
    bool receiverAlive_ = true;
    Window window_ = Window::None;
    static constexpr int kMaxEncodes = 4;
    int encodes_ = 0;
    // The reads of the reply that waits for the next write, in the input.
    struct Chunk {
        const uint8_t* bytes;
        size_t size;
    };
    std::vector<Chunk> replyChunks_;
    std::vector<unsigned char>& copy_ = copyBuffer();
    struct Copied {
        const unsigned char* buffer = nullptr;
        int length = -1;
        int received = -1;
        bool operator==(const Copied&) const = default;
    };
    Copied copied_;
};

#if defined(TESSAVO_FUZZ_TWO_SESSIONS)

// What one session of the other must never change: its reply state, its
// texts and what waits in its driver.
struct Seen {
    int response, received, length, capacity, page, pages, w, status, version, packet, errors;
    const unsigned char* buffer;
    bool start, newMode, newLink, download;
    size_t waiting;
    std::string name, serial, linkVersion, endText;
    bool operator==(const Seen&) const = default;
};

Seen seen(FTDI& f, const InputDriver& fake)
{
    return Seen{f.lastResponse.load(),
                f.dataReceived.load(),
                f.dataLength.load(),
                f.dataCapacity.load(),
                f.lastPage.load(),
                static_cast<int>(f.pages.size()),
                f.wIndex.load(),
                f.dbStatus.load(),
                f.kavloVersion.load(),
                f.maxPacketSize.load(),
                f.errorCount.load(),
                f.dataBuffer.get(),
                f.pocatek.load(),
                f.newMode.load(),
                f.newLink.load(),
                f.dataIsDownload.load(),
                fake.pendingChunks(),
                f.textOf(f.linkName),
                f.textOf(f.linkSerial),
                f.textOf(f.linkVersion),
                f.textOf(f.lastError)};
}

#endif

}  // namespace

#if !defined(TESSAVO_FUZZ_TWO_SESSIONS)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Never destroyed: the instance outlives every input, and the process
    // ends without tearing it down.
    static Harness* harness = [] {
        // Every time-out and sleep rounds to nothing.
        tessavo::setTimeScale(1e-12);
        auto* h = new Harness;
        auto made = std::make_unique<InputDriver>();
        h->driver = made.get();
        tessavo::setDriver(std::move(made));
        h->f = std::make_unique<FTDI>();
        // Lines are formatted for the inputs that log, never written.
        h->f->EnableLog(kNoLogFiles);
        return h;
    }();
    Reader in(data, size);
    const bool logOn = (in.byte() & 1) != 0;
    static std::vector<Step> steps;
    parse(in, steps);
    Run run(harness->driver, harness->f.get(), logOn);
    run.execute(steps);
    return 0;
}

#else

// Two sessions' instances, each with a driver and a receive state of its own
// (as tsv_open makes them), driven by one input in turns: a flags byte (bit
// 0 the log, bit 1: the second session's step comes first), the size of the
// first session's script (2), its script, and the second session's script
// (the rest). After every step of one, the other's state is as it was, and
// the exports' receive state (the data symbols) is untouched by both.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    struct Pair {
        InputDriver* drivers[2] = {};
        std::unique_ptr<FTDI> f[2];
    };
    static Pair* pair = [] {
        tessavo::setTimeScale(1e-12);
        auto* p = new Pair;
        for (int i = 0; i < 2; ++i) {
            auto made = std::make_shared<InputDriver>();
            p->drivers[i] = made.get();
            p->f[i] = std::make_unique<FTDI>(std::move(made));
            p->f[i]->EnableLog(kNoLogFiles);
        }
        return p;
    }();
    Reader head(data, size);
    const uint8_t flags = head.byte();
    const size_t rest = size > 3 ? size - 3 : 0;
    const size_t first = std::min<size_t>(head.number(2), rest);
    const uint8_t* scripts = data + (size - rest);
    static std::vector<Step> steps[2];
    Reader a(scripts, first);
    Reader b(scripts + first, rest - first);
    parse(a, steps[0]);
    parse(b, steps[1]);

    const bool logOn = (flags & 1) != 0;
    Run runs[2] = {Run(pair->drivers[0], pair->f[0].get(), logOn), Run(pair->drivers[1], pair->f[1].get(), logOn)};
    size_t at[2] = {0, 0};
    int turn = (flags & 2) != 0 ? 1 : 0;
    while (at[0] < steps[0].size() || at[1] < steps[1].size()) {
        if (at[turn] < steps[turn].size()) {
            const int other = 1 - turn;
            const Seen before = seen(*pair->f[other], *pair->drivers[other]);
            at[turn] = runs[turn].step(steps[turn], at[turn]);
            check(seen(*pair->f[other], *pair->drivers[other]) == before);
            check(wIndex.load() == 0 && pocatek.load());
        }
        turn = 1 - turn;
    }
    runs[0].finish();
    runs[1].finish();
    return 0;
}

#endif
