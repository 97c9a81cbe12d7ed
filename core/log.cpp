/*
 * Builds one time-stamped line per message, hands it to an optional echo callback and then appends
 * it to the log file. The variadic logFormat collects its arguments for logFormatV, which formats
 * them into a fixed buffer and passes the result to logMessage. The file is opened and closed
 * again for each line, so no handle is held between calls.
 */
#include "core/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace tessavo {
namespace {

std::atomic<LogEcho> echoTo{nullptr};

constexpr char kLogFile[] = "/comunication.log";

}  // namespace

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

void logMessage(bool enabled, const std::string& dir, const char* text)
{
    if (!enabled)
        return;
    const std::time_t now = std::time(nullptr);
    std::tm local{};
#if defined(_WIN32)
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%2d:%02d:%02d-%d.%d.%d : ", local.tm_hour, local.tm_min, local.tm_sec,
                  local.tm_mday, local.tm_mon + 1, local.tm_year + 1900);
    const char* body = text != nullptr ? text : "";
    // Loaded once into a local, so a concurrent setLogEcho(nullptr) cannot make the pointer null
    // between the test and the call.
    if (const LogEcho echo = echoTo.load()) {
        const std::string line = std::string(stamp) + body + " ";
        echo(line.c_str());
    }
    // A line is written on every exchange of a transfer: its path is put
    // together on the stack when it fits, so that a line allocates nothing
    // of its own.
    char onStack[512];
    std::string longPath;
    const char* path = onStack;
    // sizeof kLogFile includes the terminating zero (18 bytes), so a directory of up to 494
    // characters fits the 512 bytes and the second memcpy also ends the string.
    if (dir.size() + sizeof kLogFile <= sizeof onStack) {
        std::memcpy(onStack, dir.data(), dir.size());
        std::memcpy(onStack + dir.size(), kLogFile, sizeof kLogFile);
    } else {
        longPath = logFilePath(dir);
        path = longPath.c_str();
    }
    std::FILE* file = std::fopen(path, "a");
    if (file == nullptr)
        return;
    std::fprintf(file, "%s%s \n", stamp, body);
    std::fclose(file);
}

void logFormatV(bool enabled, const std::string& dir, const char* format, va_list args)
{
    if (!enabled)
        return;
    char line[1000];
    std::vsnprintf(line, sizeof line, format, args);
    logMessage(true, dir, line);
}

void logFormat(bool enabled, const std::string& dir, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    logFormatV(enabled, dir, format, args);
    va_end(args);
}

}  // namespace tessavo
