// identify, download and upload: the tool's main job, through the library's
// exported functions as a host application calls them, with the library's
// internals where a host has no call (the progress counts, the recovery of
// an instrument left in the new mode, the pages of an old-mode transfer).
#include "tools/command.h"
#include "tools/import_check.h"
#include "tools/output.h"
#include "tools/progress.h"
#include "tools/session.h"

#include "codec/image_files.h"
#include "core/clock.h"
#include "core/ftdi.h"
#include "core/globals.h"
#include "tessavo/communication.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <memory>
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
namespace {

constexpr long kOldBlocks = 2048;
constexpr int kPollMs = 100;

struct TransferResult {
    std::string end;
    bool interrupted = false;
};

PageStore copyOf(const PageStore& pages)
{
    PageStore copy;
    for (const auto& [number, page] : pages)
        copy.emplace(number, field_t(page.data.get(), page.length));
    return copy;
}

long blocksIn(const PageStore& pages)
{
    long n = 0;
    for (const auto& entry : pages)
        if (entry.first % 4 == 0)
            ++n;
    return n;
}

// Follows the transfer just started until its end text, with its progress.
// Ctrl-C asks the library to abort and waits for the instrument.
TransferResult follow(bool download, const char* label, long uploadSize)
{
    const bool oldMode = !ftdi.newLink.load();
    long capacity = 0;
    if (oldMode)
        capacity = download ? kOldBlocks : blocksIn(ftdi.pages);
    else if (!download)
        capacity = uploadSize;
    ProgressView view(label, oldMode ? Unit::Blocks : Unit::Bytes, capacity, !oldMode && download, stderr,
                      isatty(fileno(stderr)) != 0);
    auto sample = [&] {
        ProgressSample s;
        s.value = getTransferVal();
        const long page = ftdi.lastPage.load();
        if (oldMode)
            s.done = download ? (page > 0 ? page + 1 : 0) : page / 4;
        else
            s.done = download ? ftdi.dataReceived.load() : (page > 0 ? page + 1 : 0);
        return s;
    };
    auto running = [download] { return (download ? isFromTransfer() : isToTransfer()) != 0; };
    TransferResult result;
    bool estimated = false;
    while (running()) {
        if (interruptSignal() != 0 && !result.interrupted) {
            result.interrupted = true;
            setAbort();
            view.note("tessavo: interrupted: the transfer is aborted, waiting for the instrument...");
        }
        if (!oldMode && download && !estimated && ftdi.dbStatus.load() < 100) {
            // The instrument's status gives the library's estimate of the size.
            view.setCapacity(7000L * (100 - ftdi.dbStatus.load()));
            estimated = true;
        }
        view.show(sample());
        sleepMs(kPollMs);
    }
    result.end = libraryText(getLastError);
    waitForClosingSwitch();
    long total = 0;
    if (oldMode)
        total = download ? static_cast<long>(ftdi.pages.size() / 4) : capacity;
    else
        total = download ? std::max(0, getKavDataLength()) : uploadSize;
    view.finish(successfulEnd(result.end), total);
    return result;
}

// The exit status of a transfer's end.
int statusOf(const TransferResult& r)
{
    if (successfulEnd(r.end))
        return kExitOk;
    return r.interrupted ? interruptedStatus() : kExitFailed;
}

// The data of a finished download.
bool downloadedData(std::vector<unsigned char>& data)
{
    const int length = getKavDataLength();
    data.assign(static_cast<size_t>(std::max(length, 0)), 0);
    if (length > 0 && getKavloData(data.data(), length) != length) {
        printError("the downloaded data could not be copied out of the library");
        return false;
    }
    return true;
}

// ---- identify -------------------------------------------------------------------

int identify(const Globals& globals)
{
    catchInterrupts();
    if (!openInstrument(globals))
        return interruptSignal() != 0 ? interruptedStatus() : kExitFailed;
    std::printf("name:            %s\n", libraryText(getLinkName).c_str());
    std::printf("version:         %s\n", libraryText(getLinkVersion).c_str());
    std::printf("serial:          %s\n", libraryText(getLinkSerial).c_str());
    std::printf("version number:  %d\n", getKavloVersion());
    std::printf("protocol:        %s\n", ftdi.newLink.load() ? "new (database protocol)" : "old (page protocol)");
    std::printf("max packet size: %d\n", ftdi.maxPacketSize.load());
    return kExitOk;
}

Runner addIdentify(CLI::App& app, const Globals& globals)
{
    CLI::App* sub = app.add_subcommand("identify", "Name, version, serial and protocol of the instrument");
    describe(*sub,
             "Opens the first device and identifies the instrument (the old identification, then the "
                     "new one, which an old-generation instrument never answers: the tool remembers such an "
                     "instrument and asks it only the old one next time, unless --no-cache). An instrument that answers neither is switched back once from the new mode, "
                     "where a host that went away may have left it.",
             "  tessavo identify\n  tessavo identify --driver sim:gen=old");
    return [&globals] { return identify(globals); };
}

// ---- download -------------------------------------------------------------------

struct DownloadOptions {
    std::string output;
    CLI::Option* outputOption = nullptr;
};

int download(const Globals& globals, const DownloadOptions& o)
{
    requireName(o.output, "-o");
    parseDriver(globals);
    catchInterrupts();
    Output out;
    std::string why;
    if (!out.open(o.output, &why)) {
        printError(why);
        return kExitFailed;
    }
    if (!openInstrument(globals))
        return interruptSignal() != 0 ? interruptedStatus() : kExitFailed;
    if (interruptSignal() != 0)
        return interruptedStatus();
    if (startTransferFromKavlo() == 0) {
        printError("the download could not be started");
        return kExitFailed;
    }
    const TransferResult r = follow(true, "download", 0);
    printEnd(r.end, out.toStdout());
    const int status = statusOf(r);
    if (status != kExitOk) {
        out.discard();
        return status;
    }
    std::vector<unsigned char> data;
    if (r.end == "OK - Empty DB") {
        // The library's buffer holds zeros then; the file says what is there.
        if (!out.commit({}, &why)) {
            printError(why);
            return kExitFailed;
        }
        printError("the instrument's database is empty; " + out.shown() + " is empty (0 bytes)");
        return kExitOk;
    }
    if (!downloadedData(data))
        return kExitFailed;
    if (!out.commit(data, &why)) {
        printError(why);
        return kExitFailed;
    }
    printError(std::to_string(data.size()) + " bytes written to " + out.shown());
    return kExitOk;
}

Runner addDownload(CLI::App& app, const Globals& globals)
{
    auto o = std::make_shared<DownloadOptions>();
    CLI::App* sub = app.add_subcommand("download", "Download the instrument's database into FILE");
    o->outputOption = sub->add_option("-o,--output", o->output, "The file to write; - for standard output")
                          ->type_name("FILE")
                          ->required();
    describe(*sub,
             "Downloads the database and writes the data buffer the library hands out (the export "
                     "buffer) to FILE: only when the download ends \"OK\" (an empty FILE for \"OK - Empty DB\"), "
                     "never a partial file. A progress bar runs on standard error.",
             "  tessavo download -o kavlo.bin\n  tessavo download --driver sim -o - | tessavo show -");
    return [&globals, o] { return download(globals, *o); };
}

// ---- upload ---------------------------------------------------------------------

struct UploadOptions {
    std::string file;
    bool verify = false;
    bool force = false;
};

// Compares what the upload sent with what a new download reads back.
int verifyUpload(const PageStore& sentPages, const std::vector<unsigned char>& sentBytes, bool oldMode)
{
    if (startTransferFromKavlo() == 0) {
        printError("verify: the download to compare could not be started");
        return kExitFailed;
    }
    const TransferResult r = follow(true, "verify", 0);
    if (r.interrupted && !successfulEnd(r.end))
        return interruptedStatus();
    if (!successfulEnd(r.end)) {
        printError("verify: the download to compare ended \"" + r.end + "\"");
        return kExitFailed;
    }
    if (oldMode) {
        const PageStore& read = ftdi.pages;
        for (const auto& [number, page] : sentPages) {
            const auto it = read.find(number);
            if (it == read.end()) {
                printError("verify: page " + std::to_string(number) + " was not read back");
                return kExitFailed;
            }
            for (int i = 0; i < 32; ++i) {
                const int sent = i < page.length ? page.data[static_cast<size_t>(i)] : 0xFF;
                const int got = i < it->second.length ? it->second.data[static_cast<size_t>(i)] : 0xFF;
                if (sent != got) {
                    char text[160];
                    std::snprintf(text, sizeof text, "verify: page %d byte %d differs: sent 0x%02X, read back 0x%02X",
                                  number, i, sent, got);
                    printError(text);
                    return kExitFailed;
                }
            }
        }
        printError("verified: " + std::to_string(sentPages.size()) + " pages");
        return kExitOk;
    }
    std::vector<unsigned char> read;
    if (r.end == "OK" && !downloadedData(read))
        return kExitFailed;
    const size_t common = std::min(read.size(), sentBytes.size());
    for (size_t i = 0; i < common; ++i) {
        if (read[i] != sentBytes[i]) {
            char text[160];
            std::snprintf(text, sizeof text, "verify: byte %zu differs: sent 0x%02X, read back 0x%02X", i, sentBytes[i],
                          read[i]);
            printError(text);
            return kExitFailed;
        }
    }
    if (read.size() != sentBytes.size()) {
        printError("verify: " + std::to_string(sentBytes.size()) + " bytes sent, " + std::to_string(read.size()) +
                   " read back (the first " + std::to_string(common) + " agree)");
        return kExitFailed;
    }
    printError("verified: " + std::to_string(sentBytes.size()) + " bytes");
    return kExitOk;
}

int upload(const Globals& globals, const UploadOptions& o)
{
    requireName(o.file, "FILE");
    parseDriver(globals);
    catchInterrupts();
    std::vector<unsigned char> data;
    std::string why;
    if (!codec::readBinaryFile(o.file, data, &why)) {
        printError(why);
        return kExitFailed;
    }
    if (!openInstrument(globals))
        return interruptSignal() != 0 ? interruptedStatus() : kExitFailed;
    const bool oldMode = !ftdi.newLink.load();

    // What the encoder will make of it (the old mode), or what the instrument
    // will (the new mode, when the bytes are an import buffer at all).
    const ImportCheck check = checkImport(data, ftdi.logEnabled.load(), ftdi.logDirectory());
    if (oldMode || check.readsAsImport) {
        for (const std::string& w : check.warnings)
            printWarning(w);
        std::string refusal;
        if (!check.failure.empty())
            refusal = o.file + " cannot be encoded: " + check.failure;
        else if (check.nothing)
            refusal = o.file + " holds nothing to upload: the image would hold no record";
        else if (check.losing)
            refusal = "records or entries of " + o.file + " would be lost (see the warnings above)";
        if (!refusal.empty() && (!o.force || !check.failure.empty())) {
            printError("upload refused: " + refusal + (check.failure.empty() ? "; --force uploads it all the same" : ""));
            return kExitFailed;
        }
        if (!refusal.empty())
            printWarning("--force: uploading all the same; " + refusal);
    }
    if (interruptSignal() != 0)
        return interruptedStatus();

    if (setKavloData(data.data(), static_cast<int>(data.size())) < 0) {
        printError("the import buffer could not be handed over to the library");
        return kExitFailed;
    }
    if (startTransferToKavlo() == 0) {
        const std::string reason = libraryText(getLastError);
        printError("the upload could not be started" + (reason.empty() ? std::string() : ": " + reason));
        return kExitFailed;
    }
    const TransferResult r = follow(false, "upload", static_cast<long>(data.size()));
    printEnd(r.end, false);
    const int status = r.end == "OK" ? kExitOk : (r.interrupted ? interruptedStatus() : kExitFailed);
    if (status != kExitOk || !o.verify)
        return status;
    // The pages the encoder made, as the upload sent them.
    const PageStore sent = oldMode ? copyOf(ftdi.pages) : PageStore();
    return verifyUpload(sent, data, oldMode);
}

Runner addUpload(CLI::App& app, const Globals& globals)
{
    auto o = std::make_shared<UploadOptions>();
    CLI::App* sub = app.add_subcommand("upload", "Upload the import buffer in FILE");
    sub->add_option("FILE", o->file, "The import buffer")->type_name("")->required();
    sub->add_flag("--verify", o->verify,
                  "Download again after \"OK\" and compare: the image pages (old mode) or the stream bytes (new "
                  "mode)");
    sub->add_flag("--force", o->force, "Upload a buffer of which records or entries would be lost");
    describe(*sub,
             "Uploads an import buffer. In the old mode the library's encoder turns it into a database "
                     "image first; the tool runs the same encoder beforehand, prints its warnings (as `tessavo "
                     "encode` does) and refuses a buffer of which records or entries would be lost. A new-mode "
                     "upload is checked the same way when the bytes are an import buffer, and sent as they are "
                     "otherwise.",
             "  tessavo upload customers.imp --verify");
    return [&globals, o] { return upload(globals, *o); };
}

const Registrar identifyCommand({"identify", 10, addIdentify});
const Registrar downloadCommand({"download", 20, addDownload});
const Registrar uploadCommand({"upload", 30, addUpload});

}  // namespace
}  // namespace tessavo::tool
