// The diagnostic log: one time-stamped line per call, appended to
// "comunication.log" in the directory the host named.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <string>

namespace tessavo {

// Whether a log's lines are worth an attempt to open its file. Once the file
// could not be opened (a folder that went away or takes no file, a path that
// is no folder), the lines that follow are dropped without an attempt until
// `retry` has passed, or until reset() (the log turned on again); then the
// next line tries again. So a log that cannot be written costs a line next
// to nothing, and a folder that comes back gets its lines within `retry`.
// The interval is real time, not the instrument's scaled time: it bounds
// work on the file system, not a wait for the instrument.
class LogGate {
public:
    static constexpr std::chrono::milliseconds kRetry{1000};

    explicit LogGate(std::chrono::nanoseconds retry = kRetry) : retry_(retry.count()) {}
    // False while lines are dropped.
    bool open() const;
    void failed();
    void succeeded();
    void reset();

private:
    const int64_t retry_;                // nanoseconds
    std::atomic<int64_t> closedUntil_{0};  // steady clock, nanoseconds; 0: open
};

// Receives each line of one instance's log, as the file gets it but without
// the line end, on whichever thread writes the line. It must not block: it is
// called from the instance's I/O threads.
class LogSink {
public:
    virtual void line(const char* text) = 0;

protected:
    ~LogSink() = default;
};

// The sink of the lines this thread writes without naming one (the codec's,
// which know a folder but no instance), while the scope lives.
class ScopedLogSink {
public:
    explicit ScopedLogSink(LogSink* sink);
    ~ScopedLogSink();
    ScopedLogSink(const ScopedLogSink&) = delete;
    ScopedLogSink& operator=(const ScopedLogSink&) = delete;

private:
    LogSink* previous_;
};

// Appends one line when `enabled`; a file that cannot be opened loses the
// line, and an empty `dir` writes none. With a `gate`, the attempt is made
// only while the gate is open, and its outcome goes into the gate. The line
// goes to `sink` too, or without one to the thread's ScopedLogSink.
void logMessage(bool enabled, const std::string& dir, const char* text, LogGate* gate = nullptr,
                LogSink* sink = nullptr);

// Receives every line the log writes, as the file gets it but without the
// line end, from whichever thread writes it (the tool's --verbose). Set it
// before the log is turned on; null ends the echo.
using LogEcho = void (*)(const char* line);
void setLogEcho(LogEcho echo);

// The log file and its backup for a directory.
std::string logFilePath(const std::string& dir);
std::string logBackupPath(const std::string& dir);

// Formats like printf into a local buffer of the instance's message size and
// logs it. The caller's text never becomes the format.
void logFormat(bool enabled, const std::string& dir, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

// The same with the arguments already collected; lines longer than the
// instance's message buffer (1000 bytes) are cut.
void logFormatV(bool enabled, const std::string& dir, const char* format, va_list args, LogGate* gate = nullptr,
                LogSink* sink = nullptr);

}  // namespace tessavo
