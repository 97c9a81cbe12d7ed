// The diagnostic log: one time-stamped line per call, appended to
// "comunication.log" in the directory the host named.
#pragma once

#include <cstdarg>
#include <string>

namespace tessavo {

// Appends one line when `enabled`; a file that cannot be opened loses the line.
void logMessage(bool enabled, const std::string& dir, const char* text);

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
void logFormatV(bool enabled, const std::string& dir, const char* format, va_list args);

}  // namespace tessavo
