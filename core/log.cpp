#include "core/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace tessavo {
namespace {

std::atomic<LogEcho> echoTo{nullptr};

}  // namespace

void setLogEcho(LogEcho echo)
{
    echoTo.store(echo);
}

std::string logFilePath(const std::string& dir)
{
    return dir + "/comunication.log";
}

std::string logBackupPath(const std::string& dir)
{
    return dir + "/comunication.log" + ".bak";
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
    const std::string line = std::string(stamp) + (text != nullptr ? text : "") + " ";
    if (const LogEcho echo = echoTo.load())
        echo(line.c_str());
    std::FILE* file = std::fopen(logFilePath(dir).c_str(), "a");
    if (file == nullptr)
        return;
    std::fprintf(file, "%s\n", line.c_str());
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
