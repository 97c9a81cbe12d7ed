/*
 * Turns a message into one time-stamped line and hands it to up to three receivers: the
 * process-wide echo, a sink, and the log file in the caller's folder. The formatting functions end
 * in logMessage, which works out the receivers first and returns before building the stamp when
 * there are none. A closed LogGate holds back only the file; the result of fopen is fed back into
 * the gate.
 */
#include "core/log.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace tessavo {
namespace {

std::atomic<LogEcho> echoTo{nullptr};

thread_local LogSink* threadSink = nullptr;

constexpr char kLogFile[] = "/comunication.log";

int64_t steadyNow()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

bool LogGate::open() const
{
    const int64_t until = closedUntil_.load(std::memory_order_relaxed);
    return until == 0 || steadyNow() >= until;
}

void LogGate::failed()
{
    // Never 0, which means open.
    closedUntil_.store(std::max<int64_t>(steadyNow() + retry_, 1), std::memory_order_relaxed);
}

void LogGate::succeeded()
{
    // Reads first, so that the usual case, a gate already open, writes nothing to the shared
    // variable.
    if (closedUntil_.load(std::memory_order_relaxed) != 0)
        closedUntil_.store(0, std::memory_order_relaxed);
}

void LogGate::reset()
{
    closedUntil_.store(0, std::memory_order_relaxed);
}

ScopedLogSink::ScopedLogSink(LogSink* sink) : previous_(threadSink)
{
    threadSink = sink;
}

// Scopes nest by restoring the sink they found, so they must end in reverse order and on the
// thread that made them.
ScopedLogSink::~ScopedLogSink()
{
    threadSink = previous_;
}

void setLogEcho(LogEcho echo)
{
    echoTo.store(echo);
}

std::string logFilePath(const std::string& dir)
{
    return dir + kLogFile;
}

std::string logBackupPath(const std::string& dir)
{
    return dir + kLogFile + ".bak";
}

void logMessage(bool enabled, const std::string& dir, const char* text, LogGate* gate, LogSink* sink)
{
    if (!enabled)
        return;
    // Loaded once: a setLogEcho(nullptr) from another thread between the test and the call below
    // cannot turn this copy into null.
    const LogEcho echo = echoTo.load();
    if (sink == nullptr)
        sink = threadSink;
    // No folder, no file: never a log at the root of the file system.
    const bool attempt = !dir.empty() && (gate == nullptr || gate->open());
    if (!attempt && echo == nullptr && sink == nullptr)
        return;
    const std::time_t now = std::time(nullptr);
    std::tm local{};
#if defined(_WIN32)
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    char stamp[64];
    // At 09:05:03 on 7 March 2024 the stamp reads " 9:05:03-7.3.2024 : "; the hour is padded with
    // a space, day and month not at all.
    std::snprintf(stamp, sizeof stamp, "%2d:%02d:%02d-%d.%d.%d : ", local.tm_hour, local.tm_min, local.tm_sec,
                  local.tm_mday, local.tm_mon + 1, local.tm_year + 1900);
    const char* body = text != nullptr ? text : "";
    if (echo != nullptr || sink != nullptr) {
        const std::string line = std::string(stamp) + body + " ";
        if (echo != nullptr)
            echo(line.c_str());
        if (sink != nullptr)
            sink->line(line.c_str());
    }
    if (!attempt)
        return;
    // A line is written on every exchange of a transfer: its path is put
    // together on the stack when it fits, so that a line allocates nothing
    // of its own.
    char onStack[512];
    std::string longPath;
    const char* path = onStack;
    // The size of kLogFile is 18 with its final zero, so a folder of up to 494 bytes fits, and the
    // second memcpy also ends the string.
    if (dir.size() + sizeof kLogFile <= sizeof onStack) {
        std::memcpy(onStack, dir.data(), dir.size());
        std::memcpy(onStack + dir.size(), kLogFile, sizeof kLogFile);
    } else {
        longPath = logFilePath(dir);
        path = longPath.c_str();
    }
    std::FILE* file = std::fopen(path, "a");
    if (file == nullptr) {
        if (gate != nullptr)
            gate->failed();
        return;
    }
    if (gate != nullptr)
        gate->succeeded();
    std::fprintf(file, "%s%s \n", stamp, body);
    std::fclose(file);
}

void logFormatV(bool enabled, const std::string& dir, const char* format, va_list args, LogGate* gate,
                LogSink* sink)
{
    if (!enabled)
        return;
    char line[1000];
    // The result is always zero-terminated, which leaves at most 999 characters of text.
    std::vsnprintf(line, sizeof line, format, args);
    logMessage(true, dir, line, gate, sink);
}

void logFormat(bool enabled, const std::string& dir, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    logFormatV(enabled, dir, format, args);
    va_end(args);
}

}  // namespace tessavo
