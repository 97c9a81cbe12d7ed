// The instance record: all state of one instrument's connection lives here.
// The exported C functions forward to the exports' instance `ftdi`
// (core/exports.cpp); each session of the session API has an instance of its
// own (session/api.cpp). docs/architecture.md names the little that stays
// process-wide.
//
// Threads: the host's thread, the receive thread and the two transfer threads
// all work on this object. Fields that cross threads are atomics; a reply
// travels from the receive thread to the waiting sender through `dataEvent`
// (the decoder's writes happen before the signal). The texts that the receive
// thread or a transfer thread write and the host reads (the link strings and
// `lastError`) are guarded by `textLock`.
//
// This record is the one place where the layers meet: it owns the driver
// handle (usb/driver.h), the page store (codec/page_store.h) and the
// encoder's measurement accumulator (codec/measurement_accumulator.h) because
// the library's instance owns them, so it includes them although it sits in
// core/. Everything else in core/ (the log, the clock, events and threads)
// needs nothing of ours.
#pragma once

#include "codec/measurement_accumulator.h"
#include "codec/page_store.h"
#include "core/data_buffer.h"
#include "core/log.h"
#include "core/platform.h"
#include "usb/driver.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class FTDI;

// Size of the receive buffer of the receive thread.
constexpr int kRxBufferSize = 4500;
// Capacity of the download buffer and of the export buffer.
constexpr int kDataBufferCapacity = 2100000;

namespace tessavo {

// The receive state of an instance that keeps it itself: the frame start,
// the number of bytes received, the receive buffer, the log flags of the two
// transfer threads and the lock the sender and the receive thread share
// (usb/reply_state.h). The instance of the 29 exports keeps the same state in
// the exported data symbols (core/globals.h) instead, where hosts read it.
struct OwnReceiveState {
    std::atomic<bool> pocatek{true};
    std::atomic<int> wIndex{0};
    std::atomic<bool> writeLg{false};
    std::atomic<bool> writeLog{false};
    std::mutex replyLock;
    unsigned char rxBuffer[kRxBufferSize] = {};
};

}  // namespace tessavo

// Argument of every worker thread: the instance and the log flag taken when
// the thread was started.
struct thread_arg_t {
    FTDI* instance;
    bool logEnabled;
};

class FTDI {
    // Declared first: the references below are bound to it.
    std::unique_ptr<tessavo::OwnReceiveState> ownState_;
    // The driver of an instance that has one of its own; null for one that
    // uses the process's driver choice (tessavo::driver()).
    std::shared_ptr<tessavo::Driver> ownDriver_;
    // The measurement accumulator of an instance that keeps one of its own.
    std::unique_ptr<tessavo::codec::MeasurementAccumulator> ownAccumulator_;

public:
    // An instance on the exported data symbols and the process's driver: the
    // instance of the 29 exports (and the tests' stand-ins for it).
    FTDI();
    // An instance with a receive state and a driver of its own, which shares
    // nothing with any other instance: one session's.
    explicit FTDI(std::shared_ptr<tessavo::Driver> ownDriver);
    virtual ~FTDI();
    FTDI(const FTDI&) = delete;
    FTDI& operator=(const FTDI&) = delete;

    // ---- library frame -------------------------------------------------
    bool IsInitialized() const { return initialized.load(); }
    void ResetLibrary();
    // Waits while a procedure's closing switch to the old mode is under way
    // (its end text is already set), so that nothing closes the device under
    // it. Bounded by the switch's own time-out and pauses. The destructor,
    // ResetLibrary, initUsbSerial and the transfer starts call it; a host
    // program that ends without unloading the library may call it itself.
    void finishClosingSwitch();
    // Once exitRequested is set: wakes the receive thread out of its wait
    // (unless `wake` is false: the system has ended it) and joins it.
    void endReceiveThread(bool wake = true);
    // The same for a caller that holds `transferLock`.
    void waitClosingSwitchLocked();
    // Before the port closes under a transfer (ResetLibrary, initUsbSerial,
    // the destructor): a transfer requested or running ends as an abort ends
    // it (the new-mode procedures send the abort command and switch the
    // instrument back to the old mode), then its closing switch completes.
    // Bounded by the procedure's own time-outs; a transfer thread that no
    // longer exists is not waited for.
    void endTransferBeforeClose();
    static void TrimString(std::string& text);

    void EnableLog(const char* dir);
    // Every line of the instance's log goes to `sink` too (null: no more),
    // with or without a folder; threads started later see it. The sink
    // outlives the instance's threads.
    void setLogSink(tessavo::LogSink* sink);
    void makeNewLogFile(const std::string& dir);
    static bool fexists(const std::string& path);

    // Log lines of the instance: written with `logEnabled` and `logDir`.
    void log(const char* text);
    void logf(const char* format, ...)
#if defined(__GNUC__)
        __attribute__((format(printf, 2, 3)))
#endif
        ;
    // Log lines of a thread procedure, written with the thread's own flag.
    void logWith(bool enabled, const char* text);
    void logfWith(bool enabled, const char* format, ...)
#if defined(__GNUC__)
        __attribute__((format(printf, 3, 4)))
#endif
        ;
    std::string logDirectory() const;

    // Copies of the texts that other threads write.
    std::string textOf(const std::string& field) const;
    void setText(std::string& field, const std::string& value);
    void setLastError(const std::string& value) { setText(lastError, value); }

    // ---- port discovery and configuration ------------------------------
    int getFirstUsb(char* name, int capacity, int* nameLength);
    bool initUsbSerial(char* name, int capacity, int* nameLength);
    bool openSerial(int index, int speed);
    bool createThreads();
    // createThreads for a caller that holds `portLock`.
    bool createThreadsLocked();
    bool changeSpeed(int speed);
    bool setSpeed(int speed);
    bool CheckUsbFunction();
    void setUSBError();

    // ---- frames ---------------------------------------------------------
    bool SendUSB(const unsigned char* bytes, int count);
    // Forgets every reply that came before: the decoded code, a frame half
    // received and the signal of a frame that nothing waited for. A reset
    // and a reopen of the port start so.
    void dropPendingReply();
    void decodeData(int n, const unsigned char* p);

    // The command exchange: send, wait on `dataEvent` at most `timeoutMs`, then
    // return `lastResponse`. When `waitIfUnsent` is false and nothing was
    // written the wait is skipped. `signalled` (optional) tells whether the wait
    // ended by the event. With `abortable` the wait also ends, within a slice
    // of 50 ms, once the host has asked for an abort (a transfer's long waits:
    // the abort's own commands must not be cut short, so they never are).
    int exchange(const unsigned char* bytes, int count, int timeoutMs, bool waitIfUnsent,
                 bool* signalled = nullptr, bool abortable = false);

    // ---- identification -------------------------------------------------
    bool sendLink();
    bool sendNewLink();
    int decode_link(int n, const unsigned char* p);
    int decode_link2(int n, const unsigned char* p);

    // ---- page protocol --------------------------------------------------
    bool sendStartTransfer();
    int sendNextPage();
    int sendLastPage();
    bool getOnePage(int block);
    int sendOnePage(int page);
    bool reinitKavlo();
    int save_one_pg_v16(int n, const unsigned char* p);

    // ---- database protocol ----------------------------------------------
    bool sendSwitchModeNew();
    bool sendSwitchModeOld();
    int sendNewDbStatus();
    int sendGetDbData();
    int sendResendDbData();
    bool sendAbortData();
    bool sendWritePrepare(int& bufferLength, int& transferLength);
    int sendWriteData(int offset, int count);
    bool sendEndData();
    int decode_db_status(int n, const unsigned char* p);
    int decode_get_db_data(int n, const unsigned char* p);
    int decode_progres_v16(int n, const unsigned char* p);
    int decode_end_of_data(int n, const unsigned char* p);

    // ---- transfers --------------------------------------------------------
    bool startTransferFromKavlo();
    bool isFromTransfer() const { return fromTransfer.load(); }
    void SetAbort();
    bool isAbort() const { return abortRequested.load(); }
    int getTransferVal();
    int GetKavloData(unsigned char* destination, int size);
    int getKavDataLength() const { return dataLength.load(); }
    int getTransferDataLength() const { return dataLength.load(); }
    void setEndTransfer(const std::string& text);
    int SetKavloData(const unsigned char* source, int size);
    // SetKavloData without the copy: the instance takes over the storage of
    // `bytes` (all of it is the import buffer) and leaves the vector empty;
    // refused (-1), it leaves `bytes` as they were. For callers that would
    // drop their copy right after handing it over (the tool).
    int adoptKavloData(std::vector<unsigned char>& bytes);
    // Lets the import buffer go once nothing needs it any more: for a caller
    // that ends after its upload (the tool), so that what it runs at its end
    // does not come on top of the buffer. Refused (false) while a transfer
    // runs; writes no log line.
    bool releaseKavloData();
    bool startTransferToKavlo();
    bool isToTransfer() const { return toTransfer.load(); }

    // ---- decoding ---------------------------------------------------------
    bool decodeFieldsData();

    // ---- the driver and the receive state --------------------------------
    // The driver this instance reaches its port through.
    tessavo::Driver& driver() const { return ownDriver_ ? *ownDriver_ : tessavo::driver(); }
    bool hasOwnDriver() const { return ownDriver_ != nullptr; }
    // Whether the receive state is the exported data symbols'.
    bool onExportedState() const { return ownState_ == nullptr; }
    // The receive thread's last act when it ends on request: the exports'
    // instance closes "WriteEvent" there.
    void receiveEnded();

    // The next received byte begins a frame.
    std::atomic<bool>& pocatek;
    // Number of bytes in the receive buffer.
    std::atomic<int>& wIndex;
    // Bytes received since the start of the current frame (receive thread only).
    unsigned char* const rxBuffer;
    // Log flags of the download and the upload thread.
    std::atomic<bool>& writeLg;
    std::atomic<bool>& writeLog;
    // The reply state's lock (usb/reply_state.h).
    std::mutex& replyLock;

    // ---- the instance record, in its order ------------------------------
    std::atomic<bool> exitRequested{false};
    std::unique_ptr<tessavo::Event> dataEvent;
    std::atomic<bool> logEnabled{false};
    std::string logDir;  // guarded by logLock; read it through logDirectory()
    std::atomic<FT_HANDLE> usbHandle{nullptr};
    std::atomic<bool> initialized{false};
    std::atomic<bool> abortRequested{false};
    std::unique_ptr<tessavo::Thread> readThread;
    std::unique_ptr<tessavo::Thread> fromThread;
    std::unique_ptr<tessavo::Thread> toThread;
    uint32_t readThreadId = 0;
    std::atomic<uint32_t> transferThreadId{0};
    std::atomic<int> speed{57600};
    std::atomic<int> deviceIndex{-1};
    std::atomic<bool> fromTransfer{false};
    std::atomic<bool> toTransfer{false};
    std::string linkName;     // guarded by textLock
    std::string linkSerial;   // guarded by textLock
    std::string linkVersion;  // guarded by textLock
    std::atomic<int> maxPacketSize{0};
    std::atomic<int> kavloVersion{0};
    std::atomic<int> lastResponse{255};
    std::atomic<int> lastPage{0};
    std::atomic<int> dbStatus{100};
    PageStore pages;
    // The accumulator its old-generation uploads' encodes carry an unfinished
    // measurement entry in, and its import check copies: its own for a
    // session's instance, the default one for the exports' instance.
    tessavo::codec::MeasurementAccumulator& measurementAccumulator;
    tessavo::DataBuffer dataBuffer;
    std::atomic<int> dataLength{0};
    std::atomic<int> dataReceived{0};
    std::atomic<bool> newMode{false};
    std::atomic<bool> newLink{false};
    std::string lastError;  // guarded by textLock
    std::atomic<int> errorCount{0};
    char message[1000] = {};
    std::atomic<int> maxProgress{0};
    std::atomic<bool> preparing{false};

    // ---- beyond the record ------------------------------------------------
    // Capacity of `dataBuffer`, and whether it is a download buffer that data
    // frames may fill. Data frames that do not fit set `dataOverflow`.
    std::atomic<int> dataCapacity{0};
    std::atomic<bool> dataIsDownload{false};
    std::atomic<bool> dataOverflow{false};
    // A procedure's closing switch to the old mode is under way (its end text
    // is already set); a new start waits for it.
    std::atomic<bool> closingSwitch{false};
    // The instrument accepted the write preparation (0x2A decoded since the
    // preparation was sent): its ready answer may overtake the sender's
    // reading of the accept.
    std::atomic<bool> prepareAccepted{false};

    mutable std::mutex textLock;
    mutable std::mutex logLock;
    // The log's file could not be opened lately: lines are dropped without
    // trying for a while (see LogGate); EnableLog opens it again.
    tessavo::LogGate logGate;
    std::atomic<tessavo::LogSink*> logSink{nullptr};

    // Opening, closing and dropping the port: initUsbSerial, ResetLibrary and
    // the link drops of the sender and the receive thread take it, so that
    // none of them closes a handle another has just opened. The receive
    // thread only tries it (a port being reopened makes its I/O error stale).
    std::mutex portLock;

    // The receive thread's state as createThreads sees it, guarded by
    // `receiveLock`: whether the thread has passed its start (and with what
    // outcome), whether it serves the port, and its receive event, which
    // every handle the port opens gets registered.
    std::mutex receiveLock;
    std::condition_variable receiveChanged;
    bool receiveStartDone = false;
    bool receiveStartOk = false;
    bool receiveServing = false;
    tessavo::Event* receiveEvent = nullptr;
    // Asks the receive thread to end: a new handle refused its event.
    std::atomic<bool> receiveStop{false};
    // Waits of the receive thread that ran out without a signal: a port
    // whose driver signals arrivals shows few of them.
    std::atomic<uint64_t> receiveIdleWaits{0};

    // Starting a transfer, taking the import buffer and the decision of a
    // failed transfer thread to end are made under it, so that of two
    // starts exactly one wins and no start hands its request to a thread
    // that is about to end.
    std::mutex transferLock;
    // A transfer thread has decided to end (guarded by transferLock); the
    // next start creates a new one.
    bool fromThreadEnding = false;
    bool toThreadEnding = false;
    // An idle transfer thread looks at its flag every 100 ms; a start (and
    // the destructor) wakes it at once.
    std::unique_ptr<tessavo::Event> fromWake;
    std::unique_ptr<tessavo::Event> toWake;
    // The reply window (protocol/reply_window.h): the kind of replies that may
    // fill the page store or the data buffer now, plus one; 0 while none
    // may. Guarded by windowLock.
    mutable std::mutex windowLock;
    mutable int windowAwaited = 0;
    // The data buffer's bytes with `dataLength`, `dataCapacity` and
    // `dataIsDownload`: the receive thread appends data frames under it and
    // GetKavloData copies under it, so a copy is always one consistent state.
    mutable std::mutex dataLock;
};

// Thread procedures.
unsigned StartWriteThread(void* argument);     // the receive thread
unsigned StartTransferFrom(void* argument);    // the download thread
unsigned StartTransferTo(void* argument);      // the upload thread
bool DoTransferOld(FTDI* instance);
bool DoTransferNew(FTDI* instance);
bool DoTransfOld(FTDI* instance);
bool DoTransfNew(FTDI* instance);

