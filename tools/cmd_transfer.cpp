// identify, download and upload: the tool's main job, through the library's
// exported functions as a host application calls them, with the library's
// internals where a host has no call (the progress counts, the recovery of
// an instrument left in the new mode, the pages of an old-mode transfer).
#include "tools/command.h"
#include "tools/content_diff.h"
#include "tools/download_all.h"
#include "tools/output.h"
#include "tools/port_watch.h"
#include "tools/progress.h"
#include "tools/session.h"
#include "tools/text.h"

#include "codec/buffer_reader.h"
#include "codec/image_files.h"
#include "codec/import_check.h"
#include "core/clock.h"
#include "core/ftdi.h"
#include "core/globals.h"
#include "session/url.h"
#include "tessavo/communication.h"

#include <CLI/CLI.hpp>

#if defined(TESSAVO_HAVE_JSON)
#include <nlohmann/json.hpp>
#endif

#include <algorithm>
#include <cstdio>
#include <functional>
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
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tessavo::tool {
namespace {

// Stands in for the size of an old-mode download, which follow() does not measure beforehand; it
// counts blocks of four pages, so 2048 blocks are 8192 pages.
constexpr long kOldBlocks = 2048;
// Also bounds how late follow() notices a Ctrl-C, a closed output or the end of the transfer:
// roughly one such pause.
constexpr int kPollMs = 100;
// The end text of an old-mode download whose image arrived whole but did not
// decode cleanly: the library hands out what the decoder wrote all the same.
constexpr const char* kDecoderFaults = "ERR: Conversion v1.6 error.";

// The flags say that an abort was asked for, not that it took effect: `end` may still be a
// successful text, and statusOf() looks at that first. Once interrupted is set, outputClosed is no
// longer set; an interrupt may still follow a closed output.
struct TransferResult {
    std::string end;
    bool interrupted = false;
    bool outputClosed = false;  // the reader of the data on standard output went away
};

// Rebuilds each page from its bytes and length. The pages of an upload and the pages read back to
// verify it both live in ftdi.pages, so the sent ones have to be set aside before the second
// transfer starts.
PageStore copyOf(const PageStore& pages)
{
    PageStore copy;
    for (const auto& [number, page] : pages)
        copy.emplace(number, field_t(page.data.get(), page.length));
    return copy;
}

// Counts the pages whose number is a multiple of four, the first page of each block: pages 0 to 5
// give 2 blocks. A block whose first page is absent is not counted.
long blocksIn(const PageStore& pages)
{
    long n = 0;
    for (const auto& entry : pages)
        if (entry.first % 4 == 0)
            ++n;
    return n;
}

// The blocks of the image below block `block`: those an old upload, which
// walks every block number and sends the present ones, has written. (The
// upload thread only reads the page store while it runs.)
long blocksBefore(const PageStore& pages, long block)
{
    long n = 0;
    for (auto it = pages.begin(); it != pages.end() && it->first < 4 * block; ++it)
        if (it->first % 4 == 0)
            ++n;
    return n;
}

// Follows the transfer just started until its end text, with its progress.
// Ctrl-C asks the library to abort and waits for the instrument; so does a
// closed standard output when the data is to go there.
// `ended`, when given, runs as soon as the transfer has ended, before its
// last progress line.
TransferResult follow(bool download, const char* label, long uploadSize, bool dataOnStdout = false,
                      const std::function<void()>& ended = nullptr)
{
    noteTransfer();
    const bool oldMode = !ftdi.newLink.load();
    long capacity = 0;
    if (oldMode)
        capacity = download ? kOldBlocks : blocksIn(ftdi.pages);
    else if (!download)
        capacity = uploadSize;
    // Log lines of --verbose come between plain progress lines, not into a bar.
    ProgressView view(label, oldMode ? Unit::Blocks : Unit::Bytes, capacity, download,
                      quietOutput() ? nullptr : stderr, !verboseOutput() && isatty(fileno(stderr)) != 0);
    auto sample = [&] {
        ProgressSample s;
        s.value = getTransferVal();
        const long page = ftdi.lastPage.load();
        if (oldMode)
            s.done = download ? (page > 0 ? page + 1 : 0) : blocksBefore(ftdi.pages, page / 4);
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
        if (dataOnStdout && !result.interrupted && !result.outputClosed && standardOutputClosed()) {
            result.outputClosed = true;
            setAbort();
            view.note("tessavo: standard output was closed: the transfer is aborted, waiting for the instrument...");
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
    if (ended)
        ended();
    waitForClosingSwitch();
    long total = 0;
    if (oldMode)
        total = download ? static_cast<long>(ftdi.pages.size() / 4) : capacity;
    else
        total = download ? ftdi.dataReceived.load() : uploadSize;  // an empty database: the bytes that came
    // An image the decoder found faults in arrived whole all the same.
    view.finish(successfulEnd(result.end) || (oldMode && download && result.end == kDecoderFaults), total);
    return result;
}

// The exit status of a transfer's end.
int statusOf(const TransferResult& r)
{
    // Success is tested before the interrupt: a Ctrl-C that came too late to stop a transfer still
    // gives kExitOk when the end text is a successful one.
    if (successfulEnd(r.end))
        return kExitOk;
    // The interrupted status is given only for a transfer that did not end well after a Ctrl-C; an
    // abort for a closed output counts as an ordinary failure.
    return r.interrupted ? interruptedStatus() : kExitFailed;
}

// The data of a finished download.
bool downloadedData(std::vector<unsigned char>& data)
{
    // A negative length is taken as 0, since its conversion to size_t would ask for a huge buffer.
    // An empty result still returns true, so callers have to look at data.empty() themselves.
    const int length = getKavDataLength();
    data.assign(static_cast<size_t>(std::max(length, 0)), 0);
    // Anything but the full length counts as a failed copy, because the rest of the buffer would
    // be the zeros it was filled with and would pass for data.
    if (length > 0 && getKavloData(data.data(), length) != length) {
        printError("the downloaded data could not be copied out of the library");
        return false;
    }
    return true;
}

// ---- identify -------------------------------------------------------------------

struct IdentifyOptions {
    bool json = false;
};

int identify(const Globals& globals, const IdentifyOptions& o)
{
#if !defined(TESSAVO_HAVE_JSON)
    // Refused before the instrument is opened, so a build without JSON never gets as far as the
    // printing branch below with this flag set.
    if (o.json)
        throw UsageError("--json: this build has no JSON support");
#endif
    // Installed before the instrument is opened, so that a failure to open can be told apart
    // below: the interrupted status after a Ctrl-C, kExitFailed otherwise.
    catchInterrupts();
    if (!openInstrument(globals))
        return interruptSignal() != 0 ? interruptedStatus() : kExitFailed;
    // The texts are the instrument's bytes, in its code page.
    const std::string name = libraryText(getLinkName);
    const std::string version = libraryText(getLinkVersion);
    const std::string serial = libraryText(getLinkSerial);
    const bool newLink = ftdi.newLink.load();
    if (o.json) {
#if defined(TESSAVO_HAVE_JSON)
        // ordered_json prints the keys in the order written here; the plain json type would sort
        // them by name.
        const nlohmann::ordered_json out = {{"name", fromInstrument(name, true)},
                                            {"version", fromInstrument(version, true)},
                                            {"serial", fromInstrument(serial, true)},
                                            {"versionNumber", getKavloVersion()},
                                            {"protocol", newLink ? "new" : "old"},
                                            {"maxPacketSize", ftdi.maxPacketSize.load()}};
        std::printf("%s\n", out.dump(2).c_str());
#endif
        return kExitOk;
    }
    std::printf("name:            %s\n", fromInstrument(name).c_str());
    std::printf("version:         %s\n", fromInstrument(version).c_str());
    std::printf("serial:          %s\n", fromInstrument(serial).c_str());
    std::printf("version number:  %d\n", getKavloVersion());
    std::printf("protocol:        %s\n", newLink ? "new (database protocol)" : "old (page protocol)");
    std::printf("max packet size: %d\n", ftdi.maxPacketSize.load());
    return kExitOk;
}

// The parser writes the flag into *o when the command line is parsed, after this function has
// returned. The shared pointer copied into the runner keeps that storage alive until the command
// runs; globals is held by reference and must outlive the runner.
Runner addIdentify(CLI::App& app, const Globals& globals)
{
    auto o = std::make_shared<IdentifyOptions>();
    CLI::App* sub = app.add_subcommand("identify", "Name, version, serial and protocol of the instrument");
    sub->add_flag("--json", o->json,
                  "JSON instead of lines: name, version, serial, versionNumber, protocol (new or old), "
                  "maxPacketSize");
    describe(*sub,
             "Opens the first device and identifies the instrument (the old identification, then the "
                     "new one, which an old-generation instrument never answers: the tool remembers such an "
                     "instrument and asks it only the old one next time, unless --no-cache). An instrument "
                     "that answers neither is switched back once from the new mode, where a host that went "
                     "away may have left it. Texts the instrument sends are converted from its code page to "
                     "UTF-8.",
             "  tessavo identify\n  tessavo identify --driver sim:gen=old --json");
    return [&globals, o] { return identify(globals, *o); };
}

// ---- download -------------------------------------------------------------------

struct DownloadOptions {
    std::string output, image, all;
    bool wait = false;
    double timeout = 0;
    CLI::Option* allOption = nullptr;
    CLI::Option* outputOption = nullptr;
    CLI::Option* imageOption = nullptr;
    CLI::Option* timeoutOption = nullptr;
};

constexpr double kLongestTimeout = 1e6;  // seconds: a bit under twelve days

// --wait and --timeout as the download goes on with them.
WaitChoice waitChoiceOf(const Globals& globals, const DownloadOptions& o)
{
    WaitChoice choice;
    choice.wait = o.wait;
    if (o.timeoutOption->count() > 0) {
        if (!o.wait)
            throw UsageError("--timeout ends a wait: it goes with --wait");
        if (!(o.timeout > 0) || o.timeout > kLongestTimeout)
            throw UsageError("--timeout: give the seconds to wait, more than 0 and at most 1000000");
        // Rounded by hand (the value is positive and bounded above): the
        // tool calls nothing of libm, and its link leaves the library out.
        choice.timeoutMs = std::max(1L, static_cast<long>(o.timeout * 1000.0 + 0.5));
    }
    if (o.wait && globals.driverGiven)
        throw UsageError("--wait watches the ports `tessavo list` shows; --driver does not go with it (--port URL "
                         "names one of them)");
    return choice;
}

// What an export buffer holds, for the line that reports it.
std::string contentOf(const std::vector<unsigned char>& data)
{
    // Parses the buffer once more just for the counts, giving for example "5120 bytes: 1 customer,
    // 12 equipment". Places are left out of this line.
    const TreeCounts n = countRecords(codec::readBuffer(data.data(), data.size()));
    return std::to_string(data.size()) + " bytes: " + std::to_string(n.customers) +
           (n.customers == 1 ? " customer, " : " customers, ") + std::to_string(n.equipment) + " equipment";
}

// Keeps the raw database image of an old-mode download, in the form the
// name's ending asks for (the forms `tessavo decode` reads).
bool keepImage(Output& image, const std::string& name)
{
    std::string why;
    const bool listing = codec::endsWith(name, ".pages");
    if (!image.commit(listing ? codec::listingBytes(ftdi.pages) : codec::denseBytes(ftdi.pages), &why)) {
        printError(why);
        return false;
    }
    printNote("database image (" + std::to_string(ftdi.pages.size()) + " pages) written to " + name);
    return true;
}

int download(const Globals& globals, const DownloadOptions& o)
{
    WaitChoice wait = waitChoiceOf(globals, o);
    if (o.allOption->count() > 0) {
        if (o.outputOption->count() > 0 || o.imageOption->count() > 0)
            throw UsageError("--all writes one file per instrument: -o and --image do not go with it");
        return downloadAll(globals, o.all, wait);
    }
    if (o.outputOption->count() == 0)
        throw UsageError("--output is required (or --all DIR)");
    requireName(o.output, "-o");
    const bool keep = o.imageOption->count() > 0;
    if (keep) {
        requireName(o.image, "--image");
        if (o.image == "-")
            throw UsageError("--image: the image goes to a file (FILE.pages or a dense FILE), not to standard output");
        if (o.image == o.output)
            throw UsageError("--image: the image and the data (-o) need files of their own");
    }
    parseDriver(globals);
    if (wait.wait && !globals.port.empty()) {
        session::PortUrl url;
        std::string why;
        if (!session::parsePortUrl(globals.port, url, &why))
            throw UsageError("--port '" + globals.port + "': " + why);
        // An emulated instrument of its own is there at once.
        wait.wait = url.kind != session::PortUrl::Kind::Sim;
    }
    catchInterrupts();
    Output out;
    Output image;
    std::string why;
    if (!out.open(o.output, &why) || (keep && !image.open(o.image, &why))) {
        printError(why);
        return kExitFailed;
    }
    // --wait: the port that arrives (the one --port names) is the port opened.
    Globals chosen = globals;
    if (wait.wait) {
        const std::optional<std::string> url = waitForPort(globals.port, wait.timeoutMs);
        if (!url)
            return interruptSignal() != 0 ? interruptedStatus() : kExitFailed;
        chosen.port = *url;
    }
    if (!openInstrument(chosen))
        return interruptSignal() != 0 ? interruptedStatus() : kExitFailed;
    if (interruptSignal() != 0)
        return interruptedStatus();
    const bool oldMode = !ftdi.newLink.load();
    if (keep && !oldMode) {
        image.discard();
        printNote("note: --image: a new-generation instrument sends its database as a stream, not as an image; " +
                   o.image + " is not written");
    }
    if (startTransferFromKavlo() == 0) {
        printError("the download could not be started");
        return kExitFailed;
    }
    const TransferResult r = follow(true, "download", 0, out.toStdout());
    printEnd(r.end, out.toStdout());
    const bool decoderFaults = oldMode && r.end == kDecoderFaults;

    const int status = statusOf(r);
    if (r.outputClosed) {
        printError("standard output was closed: the download was aborted and nothing was written");
        return kExitFailed;
    }
    // The image is kept whenever it arrived whole, whatever the decoder said
    // of it: it can always be decoded again. It is written before the data,
    // so that an image that cannot be written leaves nothing written at all
    // (exit 1 says so).
    bool imageKept = false;
    if (keep && oldMode) {
        if (r.end == "OK" || decoderFaults) {
            if (!keepImage(image, o.image)) {
                out.discard();
                printError("the download is not written either: " + out.shown() +
                           (out.toStdout() ? " got nothing" : " is left as it was"));
                return kExitFailed;
            }
            imageKept = true;
        } else {
            image.discard();
        }
    }
    if (status != kExitOk && !decoderFaults) {
        out.discard();
        return status;
    }
    // Only the data can fail now; the image written before it stays (it
    // decodes to the same data with `tessavo decode`), and the line says so.
    const auto dataFailed = [&](const std::string& reason) {
        printError(reason);
        if (imageKept)
            printError("the database image was written to " + o.image + " (`tessavo decode` turns it into the data)");
        return kExitFailed;
    };
    std::vector<unsigned char> data;
    if (r.end == "OK - Empty DB") {
        // The library's buffer holds zeros then; the file says what is there.
        if (!out.commit({}, &why))
            return dataFailed(why);
        printNote("the instrument's database is empty; " + out.shown() + " is empty (0 bytes)");
        return kExitOk;
    }
    if (!downloadedData(data))
        return dataFailed("the download is not written");
    if (!out.commit(data, &why))
        return dataFailed(why);
    if (!decoderFaults) {
        printNote(std::to_string(data.size()) + " bytes written to " + out.shown());
        return kExitOk;
    }
    // Whatever the library handed out is the user's; the status says it is
    // incomplete.
    if (data.empty() && (libraryText(getLinkName).empty() || libraryText(getLinkSerial).empty()))
        printWarning("the decoder writes no export buffer for an instrument whose identification gives no name or "
                     "no serial number; " +
                     out.shown() + " is empty (0 bytes)");
    else if (data.empty())
        printWarning("the decoder handed out nothing" +
                     std::string(ftdi.logEnabled.load() ? " (the log tells why); " : " (--log DIR tells why); ") +
                     out.shown() + " is empty (0 bytes)");
    else
        printWarning("the decoder reported faults in the instrument's database image; " + out.shown() +
                     " holds what it could read (" + contentOf(data) + ")" +
                     (keep ? "" : "; --image FILE keeps the image itself"));
    return kExitIncomplete;
}

Runner addDownload(CLI::App& app, const Globals& globals)
{
    auto o = std::make_shared<DownloadOptions>();
    CLI::App* sub = app.add_subcommand("download", "Download the instrument's database into FILE");
    o->outputOption = sub->add_option("-o,--output", o->output,
                                      "The file to write; - for standard output (when its reader goes away, "
                                      "the download is aborted)")
                          ->type_name("FILE");
    o->allOption = sub->add_option("--all", o->all,
                                   "Download from every attached instrument at once, one file DIR/SERIAL.bin "
                                   "each (SERIAL: the instrument's serial)")
                       ->type_name("DIR");
    o->imageOption = sub->add_option("--image", o->image,
                                     "Old generation: keep the raw database image in IMAGE too (a page listing "
                                     "when the name ends in .pages, dense otherwise)")
                         ->type_name("IMAGE");
    sub->add_flag("--wait", o->wait,
                  "Wait for an instrument to arrive instead of failing when there is none (with --port: for "
                  "that port; with --all: download every instrument that arrives, once each, until the time-out "
                  "or Ctrl-C)");
    o->timeoutOption = sub->add_option("--timeout", o->timeout,
                                       "With --wait: wait at most SECONDS (no instrument by then: exit 1)")
                           ->type_name("SECONDS");
    describe(*sub,
             "Downloads the database and writes the data buffer the library hands out (the export "
                     "buffer) to FILE: an empty FILE for \"OK - Empty DB\"; nothing when the transfer failed "
                     "or was aborted (exit 1), never a partial file. When the decoder reports faults in an "
                     "old-generation image (\"ERR: Conversion v1.6 error.\"), FILE holds what it could read, a "
                     "warning says so and the exit status is 3. --image keeps the image itself whenever it "
                     "arrived whole, for `tessavo decode`; a new-generation instrument sends no image (a note "
                     "says so). A progress bar runs on standard error.\n\n"
             "--wait watches the ports `tessavo list` shows and downloads from the first that arrives (a port "
             "there already counts as arrived); with --port URL it waits for the port the URL names (by "
             "serial, description, location or tty path; a sim: URL is there at once). --timeout SECONDS ends "
             "the wait: \"no instrument arrived within the time-out\", exit 1; Ctrl-C ends it with exit 130. "
             "With --all DIR every instrument that arrives while the tool runs is downloaded once (by its "
             "serial; one whose download failed is tried again when it arrives again), until the time-out, "
             "which lets the downloads under way finish, or Ctrl-C, which aborts them (exit 130) and "
             "otherwise ends with the worst status of the instruments (1 when none arrived).",
             "  tessavo download -o kavlo.bin\n  tessavo download -o kavlo.bin --image kavlo.pages\n"
             "  tessavo download --driver sim -o - | tessavo show -\n  tessavo download --all databases/\n"
             "  tessavo download --wait --timeout 60 -o kavlo.bin\n  tessavo download --all databases/ --wait");
    return [&globals, o] { return download(globals, *o); };
}

// ---- upload ---------------------------------------------------------------------

struct UploadOptions {
    std::string file;
    bool verify = false;
    bool force = false;
};

// The first names of a list, for a line of the verify report.
std::string firstNames(const std::vector<std::string>& names, long total)
{
    // `names` may be a shortened list while `total` is the full count: 5 names with a total of 8
    // end in " and 3 more". Without surplus only the names are joined.
    std::string text;
    for (const std::string& name : names)
        text += (text.empty() ? "" : ", ") + name;
    if (total > static_cast<long>(names.size()))
        text += " and " + std::to_string(total - static_cast<long>(names.size())) + " more";
    return text;
}

// Old mode, first step: the pages the upload sent against the pages read
// back, which catches what the line or the instrument's memory corrupted.
bool samePages(const PageStore& sentPages)
{
    // Refers to the library's own store, which by now holds the pages of the verifying download;
    // the pages sent come from the copy made before it.
    const PageStore& read = ftdi.pages;
    // Walks the sent pages only. A page that was read back but never sent is passed over here, and
    // surplus records are left to the content comparison.
    for (const auto& [number, page] : sentPages) {
        const auto it = read.find(number);
        if (it == read.end()) {
            printError("verify: page " + std::to_string(number) + " was not read back");
            return false;
        }
        // Bytes past the end of a short page count as 0xFF on both sides: a sent page of 20 bytes
        // equals a 32-byte page read back when the last 12 bytes are 0xFF. The first difference
        // ends the check.
        for (int i = 0; i < 32; ++i) {
            const int sent = i < page.length ? page.data[static_cast<size_t>(i)] : 0xFF;
            const int got = i < it->second.length ? it->second.data[static_cast<size_t>(i)] : 0xFF;
            if (sent != got) {
                char text[160];
                std::snprintf(text, sizeof text, "verify: page %d byte %d differs: sent 0x%02X, read back 0x%02X",
                              number, i, sent, got);
                printError(text);
                return false;
            }
        }
    }
    return true;
}

// Old mode: what the instrument now holds against what the buffer meant it
// to hold.
int verifyContent(const std::vector<unsigned char>& source, const std::string& file, const std::vector<unsigned char>& read,
                  bool decoderFaults, size_t pages)
{
    // Both buffers are parsed into trees; the image read back goes along because the limits are
    // compared from its records and not from the export buffer.
    const ContentDiff diff = compareContent(codec::readBuffer(source.data(), source.size()),
                                            codec::readBuffer(read.data(), read.size()), ftdi.pages);
    // Differences are reported before decoder faults, since they name the records concerned, while
    // a fault only tells that something in the image was unreadable.
    if (!diff.agrees()) {
        printError("verify: the instrument does not hold what " + file + " holds: " + describeDiff(diff));
        // The condition uses the count of all missing records, the list only the topmost ones. A
        // lost customer with ten equipment is eleven missing records but one name, so the "and N
        // more" has to be worked out from missingListed.
        if (diff.missingTotal() > 0)
            printError("verify: missing: " + firstNames(diff.missingNames, diff.missingListed));
        if (diff.different > 0)
            printError("verify: different: " + firstNames(diff.differentNames, diff.different));
        if (diff.extra > 0)
            printError("verify: not in " + file + ": " + firstNames(diff.extraNames, diff.extra));
        return kExitFailed;
    }
    // Content that agrees is not enough: a fault in the image read back still fails the
    // verification.
    if (decoderFaults) {
        printError("verify: the decoder reported faults in the image read back (" + std::string(kDecoderFaults) + ")");
        return kExitFailed;
    }
    auto counted = [](long n, const char* one, const char* more) { return std::to_string(n) + " " + (n == 1 ? one : more); };
    printNote("verified: " + counted(diff.sent.customers, "customer", "customers") + ", " +
               counted(diff.sent.places, "place", "places") + ", " + std::to_string(diff.sent.equipment) +
               " equipment (" + counted(static_cast<long>(pages), "page", "pages") + ")");
    return kExitOk;
}

// New mode: the instrument stores the bytes; they must come back as sent.
int verifyBytes(const std::vector<unsigned char>& sent, const std::vector<unsigned char>& read)
{
    // Only the common length is compared byte by byte, and the lengths are judged separately. With
    // 100 bytes sent and 90 equal ones read back, only the length message appears; when both kinds
    // of difference exist, both messages do.
    const size_t common = std::min(read.size(), sent.size());
    size_t first = common;
    size_t differing = 0;
    for (size_t i = 0; i < common; ++i) {
        if (read[i] != sent[i]) {
            // The old count is tested before it grows, so `first` is set at the first difference
            // only and later ones just add to the number.
            if (differing++ == 0)
                first = i;
        }
    }
    if (differing > 0) {
        char text[200];
        std::snprintf(text, sizeof text, "verify: byte %zu differs: sent 0x%02X, read back 0x%02X; %zu of the %zu bytes differ",
                      first, sent[first], read[first], differing, sent.size());
        printError(text);
    }
    if (read.size() != sent.size())
        printError("verify: " + std::to_string(sent.size()) + " bytes sent, " + std::to_string(read.size()) +
                   " read back");
    if (differing > 0 || read.size() != sent.size())
        return kExitFailed;
    printNote("verified: " + std::to_string(sent.size()) + " bytes");
    return kExitOk;
}

// Downloads again and compares with what the upload meant to send.
int verifyUpload(const PageStore& sentPages, const std::vector<unsigned char>& sentBytes, const std::string& file,
                 bool oldMode)
{
    // The comparison download goes through the same library state as the upload did, ftdi.pages
    // included, which is why the caller hands over copies of what was sent.
    if (startTransferFromKavlo() == 0) {
        printError("verify: the download to compare could not be started");
        return kExitFailed;
    }
    const TransferResult r = follow(true, "verify", 0);
    const bool decoderFaults = oldMode && r.end == kDecoderFaults;
    // An interrupt that came too late to stop the download does not matter: with a successful end
    // text the comparison still takes place.
    if (r.interrupted && !successfulEnd(r.end))
        return interruptedStatus();
    if (!successfulEnd(r.end) && !decoderFaults) {
        printError("verify: the download to compare ended \"" + r.end + "\"");
        return kExitFailed;
    }
    std::vector<unsigned char> read;
    // For an empty database the library's buffer is not fetched and `read` stays empty. The
    // comparison then reports the sent content as missing instead of comparing it with filler
    // bytes.
    if (r.end != "OK - Empty DB" && !downloadedData(read))
        return kExitFailed;
    if (!oldMode)
        return verifyBytes(sentBytes, read);
    // Pages come first because a mismatch there names the exact page and byte. The content step is
    // for pages that arrived as sent but do not hold what the buffer meant.
    if (!samePages(sentPages))
        return kExitFailed;
    return verifyContent(sentBytes, file, read, decoderFaults, sentPages.size());
}

// Whether the buffer may go to this instrument: the library's import check,
// as the bindings run it (old mode: the encoder must not lose what the buffer
// holds; new mode: the instrument must get a database).
bool uploadAllowed(const std::vector<unsigned char>& data, const UploadOptions& o, bool oldMode)
{
    // The encoder's warnings are printed as the check's encoder makes them
    // (up to a thousand lines, none held), the check's own findings after.
    const codec::ImportCheck check =
        oldMode ? codec::checkOldImport(data.data(), data.size(), ftdi.logEnabled.load(), ftdi.logDirectory(),
                                        ftdi.measurementAccumulator, printWarning)
                : codec::checkNewImport(data.data(), data.size());
    for (const std::string& w : check.warnings)
        printWarning(w);
    if (!check.refused())
        return true;
    const std::string refusal = o.file + " " + check.reason;
    if (!o.force || !check.forcible()) {
        printError("upload refused: " + refusal + (check.forcible() ? "; --force uploads it all the same" : ""));
        return false;
    }
    printWarning("--force: uploading all the same; " + refusal);
    return true;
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
    // The check depends on the generation, so the instrument is identified
    // first (fully: the tool's memory of old instruments is not trusted with
    // the choice of the encoder); nothing is written to it before the check
    // is passed.
    if (!openInstrument(globals, Access::Write))
        return interruptSignal() != 0 ? interruptedStatus() : kExitFailed;
    const bool oldMode = !ftdi.newLink.load();
    if (!uploadAllowed(data, o, oldMode))
        return kExitFailed;
#if defined(__GLIBC__)
    // What the check freed (its image, the decoder's index) goes back to the
    // system before the upload, which holds the buffer all along.
    malloc_trim(0);
#endif
    if (interruptSignal() != 0)
        return interruptedStatus();

    // The library takes the tool's buffer over, unless --verify needs it
    // afterwards: then it takes a copy, as a host's setKavloData does.
    const long size = static_cast<long>(data.size());
    const int handed = o.verify ? setKavloData(data.data(), static_cast<int>(data.size()))
                                : ftdi.adoptKavloData(data);
    if (handed < 0) {
        printError("the import buffer could not be handed over to the library");
        return kExitFailed;
    }
    if (startTransferToKavlo() == 0) {
        const std::string reason = libraryText(getLastError);
        printError("the upload could not be started" + (reason.empty() ? std::string() : ": " + reason));
        return kExitFailed;
    }
    // Once the upload has ended the instance's buffer is needed no more
    // (--verify compares the tool's copy): it goes before the tool's end.
    const TransferResult r = follow(false, "upload", size, false, [] { ftdi.releaseKavloData(); });
    printEnd(r.end, false);
    const int status = r.end == "OK" ? kExitOk : (r.interrupted ? interruptedStatus() : kExitFailed);
    if (status != kExitOk || !o.verify)
        return status;
    // The pages the encoder made, as the upload sent them.
    const PageStore sent = oldMode ? copyOf(ftdi.pages) : PageStore();
    return verifyUpload(sent, data, o.file, oldMode);
}

Runner addUpload(CLI::App& app, const Globals& globals)
{
    auto o = std::make_shared<UploadOptions>();
    CLI::App* sub = app.add_subcommand("upload", "Upload the import buffer in FILE");
    sub->add_option("FILE", o->file, "The import buffer")->type_name("")->required();
    sub->add_flag("--verify", o->verify,
                  "Download again after \"OK\" and compare the content: old generation, the pages and then the "
                  "customers, places and equipment; new generation, the bytes");
    sub->add_flag("--force", o->force, "Upload a buffer the check refuses (one the encoder can encode at all)");
    describe(*sub,
             "Uploads an import buffer after the library's import check, which depends on the instrument, so "
                     "the instrument is identified first. Old generation: the library's encoder turns the buffer "
                     "into a database image; the check runs the same encoder beforehand, prints its warnings (as "
                     "`tessavo encode` does) and refuses a buffer of which records or entries would be lost, one "
                     "the encoder repairs, and one that would empty the instrument's database. A download as it "
                     "is loses records there: `tessavo convert` turns it into an import buffer first. New "
                     "generation: the instrument stores the bytes as they are, so they must read as a "
                     "database (a customer section whose blocks close, with a customer); an empty file is "
                     "refused. --force uploads what the check refuses. --verify downloads again: \"verified\" "
                     "only when the instrument holds what FILE holds (old generation: the same pages, then "
                     "the same customers, places and equipment by name and nesting, with their timestamps, "
                     "measurement sets and limits; new generation: the same bytes); otherwise exit 1 with the counts "
                     "of what is missing or different and the first names.",
             "  tessavo upload customers.imp --verify");
    return [&globals, o] { return upload(globals, *o); };
}

// Constructing these objects registers the commands during static initialization. Nothing refers
// to them by name, so this object file has to be linked in directly: a linker may leave it out of
// a static library.
const Registrar identifyCommand({"identify", 10, addIdentify});
const Registrar downloadCommand({"download", 20, addDownload});
const Registrar uploadCommand({"upload", 30, addUpload});

}  // namespace
}  // namespace tessavo::tool
