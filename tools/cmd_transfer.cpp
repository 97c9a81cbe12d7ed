// identify, download and upload: the tool's main job, through the library's
// exported functions as a host application would call them.
#include "codec/image_files.h"
#include "tools/command.h"

#include "core/clock.h"
#include "core/globals.h"
#include "tessavo/communication.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <io.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

namespace tessavo::tool {

using codec::readBinaryFile;
using codec::writeBinaryFile;

namespace {

std::atomic<bool> interrupted{false};

extern "C" void onInterrupt(int)
{
    interrupted.store(true);
}

std::string text(int (*getter)(char*, int))
{
    char buffer[256] = {};
    const int n = getter(buffer, static_cast<int>(sizeof buffer) - 1);
    buffer[n > 0 ? n : 0] = '\0';
    return buffer;
}

bool failedEnd(const std::string& end)
{
    return end.rfind("ERR:", 0) == 0 || end == "Error from KAVLO!";
}

// Opens the first device and identifies the instrument: the new
// identification first, then the old one.
bool openAndIdentify(const Options& options)
{
    applyOptions(options);
    char name[kDescriptionSize] = {};
    int length = 0;
    if (initUsbSerial(name, static_cast<int>(sizeof name) - 1, &length) == 0) {
        printError("no instrument found (driver: " +
                   (options.driver.empty() ? std::string("default") : options.driver) + ")");
        return false;
    }
    if (sendNewLink() == 0 && sendLink() == 0) {
        printError("the instrument did not answer the identification");
        return false;
    }
    return true;
}

std::string formatSeconds(double seconds)
{
    if (seconds < 0)
        return "--:--";
    const int s = static_cast<int>(seconds + 0.5);
    char out[32];
    std::snprintf(out, sizeof out, "%d:%02d", s / 60, s % 60);
    return out;
}

// Shows the running transfer on standard error: a bar on a terminal, plain
// lines otherwise. Ctrl-C asks the library to abort and waits for the end.
std::string runTransfer(bool download)
{
    interrupted.store(false);
    auto previous = std::signal(SIGINT, onInterrupt);
    const bool terminal = isatty(fileno(stderr)) != 0;
    const auto start = std::chrono::steady_clock::now();
    bool abortSent = false;
    int lastShown = -1;
    auto running = [download] { return (download ? isFromTransfer() : isToTransfer()) != 0; };
    while (running()) {
        if (interrupted.load() && !abortSent) {
            setAbort();
            abortSent = true;
            std::fprintf(stderr, "%sabort requested, waiting for the instrument...\n", terminal ? "\n" : "");
        }
        const int value = getTransferVal();
        const bool preparing = value > 1000;
        const int percent = preparing ? value - 1000 : value;
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double remaining = percent > 1 ? elapsed * (100 - percent) / percent : -1;
        std::string amount;
        if (ftdi.newLink.load()) {
            const long bytes = download ? ftdi.dataReceived.load() : ftdi.lastPage.load() + 1;
            amount = std::to_string(bytes > 0 ? bytes : 0) + " bytes";
        } else {
            amount = download ? "block " + std::to_string(ftdi.lastPage.load()) + "/2048"
                              : "block " + std::to_string(ftdi.lastPage.load() / 4) + "/2047";
        }
        if (terminal) {
            const int width = 30;
            const int filled = percent * width / 100;
            std::fprintf(stderr, "\r%s [%.*s%*s] %3d%%  %s  %s elapsed, %s left   ",
                         preparing ? "preparing" : (download ? "download" : "upload"), filled,
                         "##############################", width - filled, "", percent, amount.c_str(),
                         formatSeconds(elapsed).c_str(), formatSeconds(preparing ? -1 : remaining).c_str());
        } else if (preparing ? lastShown != 1000 : percent / 10 != lastShown / 10) {
            if (preparing)
                std::fprintf(stderr, "preparing: the instrument gets ready (%s elapsed)\n", formatSeconds(elapsed).c_str());
            else
                std::fprintf(stderr, "%s %d%%  %s  %s elapsed\n", download ? "download" : "upload", percent,
                             amount.c_str(), formatSeconds(elapsed).c_str());
            lastShown = preparing ? 1000 : percent;
        }
        std::fflush(stderr);
        sleepMs(100);
    }
    if (terminal)
        std::fprintf(stderr, "\n");
    std::signal(SIGINT, previous);
    return text(getLastError);
}

int identify(const std::vector<std::string>& args, const Options& options)
{
    if (!args.empty()) {
        printError("identify takes no arguments");
        return kExitUsage;
    }
    if (!openAndIdentify(options))
        return kExitFailed;
    std::printf("name:            %s\n", text(getLinkName).c_str());
    std::printf("version:         %s\n", text(getLinkVersion).c_str());
    std::printf("serial:          %s\n", text(getLinkSerial).c_str());
    std::printf("version number:  %d\n", getKavloVersion());
    std::printf("protocol:        %s\n", ftdi.newLink.load() ? "new (database protocol)" : "old (page protocol)");
    std::printf("max packet size: %d\n", ftdi.maxPacketSize.load());
    return kExitOk;
}

int download(const std::vector<std::string>& args, const Options& options)
{
    std::string output;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "-o" && i + 1 < args.size())
            output = args[++i];
        else {
            printError("usage: tessavo download -o FILE");
            return kExitUsage;
        }
    }
    if (output.empty()) {
        printError("usage: tessavo download -o FILE");
        return kExitUsage;
    }
    if (!openAndIdentify(options))
        return kExitFailed;
    if (startTransferFromKavlo() == 0) {
        printError("the download could not be started");
        return kExitFailed;
    }
    const std::string end = runTransfer(true);
    std::printf("%s\n", end.c_str());
    if (end == "OK" || end == "OK - Empty DB") {
        const int length = getKavDataLength();
        std::vector<unsigned char> data(static_cast<size_t>(length > 0 ? length : 0));
        if (getKavloData(data.data(), length) != length) {
            printError("the downloaded data could not be copied out");
            return kExitFailed;
        }
        std::string why;
        if (!writeBinaryFile(output, data.data(), data.size(), &why)) {
            printError(why);
            return kExitFailed;
        }
        std::fprintf(stderr, "%d bytes written to %s\n", length, output.c_str());
    }
    return failedEnd(end) ? kExitFailed : kExitOk;
}

int upload(const std::vector<std::string>& args, const Options& options)
{
    if (args.size() != 1) {
        printError("usage: tessavo upload FILE");
        return kExitUsage;
    }
    std::vector<unsigned char> data;
    std::string why;
    if (!readBinaryFile(args[0], data, &why)) {
        printError(why);
        return kExitFailed;
    }
    if (!openAndIdentify(options))
        return kExitFailed;
    if (setKavloData(data.data(), static_cast<int>(data.size())) < 0) {
        printError("the import buffer could not be handed over");
        return kExitFailed;
    }
    if (startTransferToKavlo() == 0) {
        const std::string reason = text(getLastError);
        printError("the upload could not be started" + (reason.empty() ? std::string() : ": " + reason) +
                   (ftdi.newLink.load() ? "" : " (see the log for the encoder's message)"));
        return kExitFailed;
    }
    const std::string end = runTransfer(false);
    std::printf("%s\n", end.c_str());
    return failedEnd(end) ? kExitFailed : kExitOk;
}

const Registrar identifyCommand({"identify", "identify                  name, version, serial and protocol of the instrument", identify});
const Registrar downloadCommand({"download", "download -o FILE          download the database into FILE", download});
const Registrar uploadCommand({"upload", "upload FILE               upload the import buffer in FILE", upload});

}  // namespace
}  // namespace tessavo::tool
