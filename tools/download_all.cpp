/*
 * Downloads from many instruments at once and writes one file for each download that ends usably.
 * Both ways of working share the same steps: open and identify a port, start its transfer, wait
 * for the end, then let save() print the end text and write the file. One takes the ports listed
 * at the start; the other loops over port arrivals and collects finished transfers in between. The
 * library's callbacks only report progress and wake the loop, so files are written by the waiting
 * code. The outcomes gathered on the way are reduced to one exit status at the end.
 */
#include "tools/download_all.h"

#include "tools/output.h"
#include "tools/port_watch.h"
#include "tools/session.h"

#include "core/clock.h"
#include "tessavo/session.h"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tessavo::tool {
namespace {

// Compared with the whole end text in save(), so it must match the library's wording byte for
// byte. A match lets the data be written even when the end status is an error.
constexpr const char* kDecoderFaults = "ERR: Conversion v1.6 error.";
// How often a wait looks at Ctrl-C (the signal only sets a number).
constexpr long kSliceMs = 100;

// One port and its download. The library's callbacks get this object's address, so it must not
// move or be destroyed while its session can still call back.
struct Instrument {
    std::string url;
    std::string serial;  // the instrument's, from the identification
    tsv_session* session = nullptr;
    // 0 means no download is under way; downloadPresent() skips such an instrument when it waits.
    unsigned transfer = 0;
    int shown = -1;  // the progress last printed (callback thread only)
    PortWatch* watch = nullptr;  // woken when the transfer ends (--wait)
};

// One progress line per instrument and step of ten, on standard error.
void onProgress(tsv_session*, void* user, unsigned, int value)
{
    auto* in = static_cast<Instrument*>(user);
    // Values from 1000 up carry the same percentage on top of 1000: 1040 counts as 40.
    const int percent = value >= 1000 ? value - 1000 : value;
    // Integer division finds the step: after 40, a 47 is dropped (both 4) and a 50 is printed. The
    // first value is printed whatever it is, since shown starts at -1.
    if (quietOutput() || (in->shown >= 0 && percent / 10 == in->shown / 10))
        return;
    in->shown = percent;
    std::fprintf(stderr, "download %s: %d%%\n", in->serial.c_str(), percent);
}

// Saves nothing itself: it only wakes the loop of downloadArriving(), which then finds the ended
// transfer by asking for it.
void onEnd(tsv_session*, void* user, unsigned, tsv_status, const char*)
{
    auto* in = static_cast<Instrument*>(user);
    if (in->watch != nullptr)
        in->watch->wake();
}

// Incomplete still has its file written, but the decoder reported faults; Failed and Aborted leave
// no finished download.
enum class Outcome { Ok, Incomplete, Failed, Aborted };

// Tests the outcomes from worst to mildest, so Incomplete together with Failed gives kExitFailed.
// An abort wins even over noneFound.
int exitOf(const std::vector<Outcome>& outcomes, bool noneFound)
{
    const auto has = [&outcomes](Outcome o) { return std::find(outcomes.begin(), outcomes.end(), o) != outcomes.end(); };
    if (has(Outcome::Aborted))
        return interruptedStatus();
    if (has(Outcome::Failed) || noneFound)
        return kExitFailed;
    return has(Outcome::Incomplete) ? kExitIncomplete : kExitOk;
}

// Opens the port and identifies the instrument.
bool identifyOn(tsv_context* context, Instrument& in, const tsv_callbacks& callbacks)
{
    tsv_identity identity;
    identity.size = sizeof identity;
    tsv_status status = tsv_open(context, in.url.c_str(), 0, &callbacks, &in, &in.session);
    if (status == TSV_OK)
        status = tsv_identify(in.session, &identity);
    if (status != TSV_OK) {
        printError(in.url + ": " + tsv_strerror(status));
        return false;
    }
    in.serial = identity.serial;
    return true;
}

// On failure the transfer number goes back to 0, which is how later loops know there is nothing to
// wait for.
bool startOn(Instrument& in)
{
    const tsv_status status = tsv_start_download(in.session, &in.transfer);
    if (status != TSV_OK) {
        printError(in.url + ": " + tsv_strerror(status));
        in.transfer = 0;
        return false;
    }
    return true;
}

// The end of one instrument's download: its end text on standard output and
// its file DIR/SERIAL.bin (a name taken already gets "-2", "-3", ...).
Outcome save(Instrument& in, tsv_status end, const std::string& dir, std::set<std::string>& names)
{
    // The end text is fetched and printed before any decision, so failed and aborted downloads
    // show theirs too.
    char text[256] = {};
    tsv_get_end_text(in.session, text, sizeof text, nullptr);
    const bool faults = std::string(text) == kDecoderFaults;
    std::fprintf(stdout, "%s: %s\n", in.serial.c_str(), text);
    std::fflush(stdout);
    // A cancelled transfer counts as aborted only if a signal came; otherwise it goes through the
    // test below like other ends.
    if (end == TSV_CANCELLED && interruptSignal() != 0)
        return Outcome::Aborted;
    if (end != TSV_OK && end != TSV_EMPTY && !faults)
        return Outcome::Failed;
    // Different serials can give the same file name: "A/1" and "A_1" both become "A_1", and the
    // second is saved as "A_1-2". Only names used in this run are looked at.
    std::string name = fileNameOfSerial(in.serial);
    for (int n = 2; names.count(name) != 0; ++n)
        name = fileNameOfSerial(in.serial) + "-" + std::to_string(n);
    names.insert(name);
    const std::string file = (std::filesystem::path(dir) / (name + ".bin")).string();
    std::vector<unsigned char> data;
    size_t length = 0;
    // An empty instrument skips the reading and still gets a file, of 0 bytes. Otherwise the first
    // call asks for the length and the second fills a buffer of that size.
    if (end != TSV_EMPTY) {
        tsv_get_data(in.session, nullptr, 0, &length);
        data.resize(length);
        if (tsv_get_data(in.session, data.data(), data.size(), &length) != TSV_OK) {
            printError(in.serial + ": the data could not be read");
            return Outcome::Failed;
        }
    }
    Output out;
    std::string why;
    if (!out.open(file, &why) || !out.commit(data, &why)) {
        printError(why);
        return Outcome::Failed;
    }
    printNote(std::to_string(data.size()) + " bytes written to " + file);
    return faults ? Outcome::Incomplete : Outcome::Ok;
}

// The ports there now, each downloaded at once.
int downloadPresent(const std::string& dir)
{
    tsv_context* context = nullptr;
    if (tsv_context_new(0, &context) != TSV_OK) {
        printError("no context");
        return kExitFailed;
    }
    tsv_port_info** ports = nullptr;
    size_t count = 0;
    std::vector<Instrument> instruments;
    if (tsv_list_ports(context, &ports, &count) == TSV_OK) {
        // Ports marked as held are left out. The URL is copied into a string, so the list can be
        // freed right after.
        for (size_t i = 0; i < count; ++i)
            if (ports[i]->held == 0)
                instruments.push_back(Instrument{ports[i]->url, {}, nullptr, 0, -1, nullptr});
        tsv_free_port_list(ports);
    }
    if (instruments.empty()) {
        tsv_context_free(context);
        printError("no instrument found (`tessavo list` shows the ports, `tessavo doctor` why there are none; "
                   "--wait waits for one)");
        return kExitFailed;
    }
    // Gets one entry per instrument: Failed here when it cannot be identified or started,
    // otherwise the result of save().
    std::vector<Outcome> outcomes;
    const tsv_callbacks callbacks = {sizeof(tsv_callbacks), onProgress, nullptr, nullptr};
    // The vector no longer grows: the callbacks' pointers into it stay valid.
    for (Instrument& in : instruments)
        if (!identifyOn(context, in, callbacks) || !startOn(in))
            outcomes.push_back(Outcome::Failed);
    std::set<std::string> names;
    bool cancelled = false;
    for (Instrument& in : instruments) {
        if (in.transfer == 0)
            continue;
        // Stays an error if the wait fails without giving an end status, so that such a download
        // is not taken for a good one.
        tsv_status end = TSV_ERR_IO;
        // In slices, so that Ctrl-C reaches every download under way.
        while (tsv_wait(in.session, in.transfer, static_cast<int>(kSliceMs), &end) == TSV_ERR_TIMEOUT) {
            // The cancel goes out once, to the started downloads together; the loop then goes on
            // waiting until this one has really ended.
            if (interruptSignal() != 0 && !cancelled) {
                cancelled = true;
                printError("interrupted: the downloads are aborted, waiting for the instruments...");
                for (const Instrument& other : instruments)
                    if (other.transfer != 0)
                        tsv_cancel(other.session, other.transfer);
            }
        }
        outcomes.push_back(save(in, end, dir, names));
    }
    tsv_context_free(context);
    if (interruptSignal() != 0)
        return interruptedStatus();
    return exitOf(outcomes, false);
}

// --wait: every instrument that arrives, once each, until the time-out or
// Ctrl-C. An instrument whose download failed is tried again when it
// arrives again; at the time-out the downloads under way are finished, at
// Ctrl-C they are aborted.
int downloadArriving(const std::string& dir, const WaitChoice& wait)
{
    PortWatch watch;
    std::string why;
    if (!watch.start(&why)) {
        printError("the ports cannot be watched: " + why);
        return kExitFailed;
    }
    // Without a time-out the deadline is a dummy of 0 ms; each use of it first checks timeoutMs.
    const Deadline deadline(wait.timeoutMs >= 0 ? wait.timeoutMs : 0);
    printNote(wait.timeoutMs >= 0 ? "waiting for instruments (until the time-out or Ctrl-C)"
                                  : "waiting for instruments (Ctrl-C ends)");
    const tsv_callbacks callbacks = {sizeof(tsv_callbacks), onProgress, onEnd, nullptr};
    // Held by pointer because the vector grows and shrinks while callbacks keep the addresses of
    // the instruments.
    std::vector<std::unique_ptr<Instrument>> active;
    std::set<std::string> downloaded;        // serials
    // A later attempt replaces the earlier entry, so an instrument that failed and then succeeded
    // no longer counts as failed.
    std::map<std::string, Outcome> outcomes;  // by serial, or by URL when none was identified
    std::set<std::string> names;
    bool timedOut = false;
    // Set by an arrival that is tried, even if identification then fails.
    bool any = false;
    for (;;) {
        if (interruptSignal() != 0)
            break;
        if (!timedOut && wait.timeoutMs >= 0 && deadline.expired()) {
            timedOut = true;
            printNote("the wait is over" + std::string(active.empty() ? "" : ": finishing the downloads under way"));
        }
        if (timedOut && active.empty())
            break;
        // Each wait lasts at most one slice, and less near the deadline: with 30 ms left it ends
        // after 30 ms.
        auto until = std::chrono::steady_clock::now() + scaledMs(kSliceMs);
        if (!timedOut && wait.timeoutMs >= 0)
            until = std::min(until, deadline.when());
        const std::optional<SeenPort> seen = watch.next(until);
        // Reads seen without a check, so it may run only after the test of seen in the condition
        // below.
        const auto atUrl = [&seen](const std::unique_ptr<Instrument>& in) { return in->url == seen->url; };
        if (seen && seen->event == TSV_PORT_ARRIVED && !seen->held && !timedOut && interruptSignal() == 0 &&
            std::none_of(active.begin(), active.end(), atUrl)) {
            any = true;
            auto in = std::make_unique<Instrument>();
            in->url = seen->url;
            in->watch = &watch;
            // Refers to in, whose serial is still empty here and is filled by identifyOn(); it
            // must not be called after in has been moved into active.
            const auto sameSerial = [&in](const std::unique_ptr<Instrument>& a) { return a->serial == in->serial; };
            if (!identifyOn(watch.context(), *in, callbacks)) {
                outcomes[in->url] = Outcome::Failed;
                tsv_close(in->session);
            } else if (downloaded.count(in->serial) != 0 || std::any_of(active.begin(), active.end(), sameSerial)) {
                // Identification worked this time, so an earlier failure noted under this URL must
                // not spoil the exit status.
                outcomes.erase(in->url);
                printNote(in->serial + " (" + in->url + "): downloaded already");
                tsv_close(in->session);
            } else if (!startOn(*in)) {
                outcomes[in->serial] = Outcome::Failed;
                tsv_close(in->session);
            } else {
                outcomes.erase(in->url);
                active.push_back(std::move(in));
            }
        }
        // Collects the ended downloads without waiting for the others; a transfer still running
        // stays in the list for the next round.
        for (auto it = active.begin(); it != active.end();) {
            Instrument& in = **it;
            tsv_status end = TSV_ERR_IO;
            if (tsv_wait(in.session, in.transfer, 0, &end) != TSV_OK) {
                ++it;
                continue;
            }
            const Outcome outcome = save(in, end, dir, names);
            outcomes[in.serial] = outcome;
            // A failed serial is not entered, which is what allows another try when the instrument
            // arrives again.
            if (outcome == Outcome::Ok || outcome == Outcome::Incomplete)
                downloaded.insert(in.serial);
            // The session must be closed before the erase, which destroys the object its callbacks
            // point to.
            tsv_close(in.session);
            it = active.erase(it);
        }
    }
    // Only an interrupt leaves downloads here, since the time-out ends the loop only once active
    // is empty.
    if (!active.empty()) {
        printError("interrupted: the downloads under way are aborted, waiting for the instruments...");
        // All are cancelled before the first is waited for, so they wind down side by side. One
        // that had already ended well is still saved.
        for (const auto& in : active)
            tsv_cancel(in->session, in->transfer);
        for (const auto& in : active) {
            tsv_status end = TSV_CANCELLED;
            tsv_wait(in->session, in->transfer, -1, &end);
            outcomes[in->serial] = save(*in, end, dir, names);
            tsv_close(in->session);
        }
        active.clear();
    }
    // Comes after the sessions are closed, as they were opened in the watch's context.
    watch.stop();
    if (!any)
        printError("no instrument arrived" + std::string(timedOut ? " before the time-out" : ""));
    std::vector<Outcome> all;
    for (const auto& entry : outcomes)
        all.push_back(entry.second);
    return exitOf(all, !any);
}

}  // namespace

std::string fileNameOfSerial(const std::string& serial)
{
    std::string name;
    // Works on at most the first 64 bytes, and replaces each byte outside ASCII separately: "AB
    // 12/3" gives "AB_12_3", and a two-byte UTF-8 letter gives "__". With no dots or separators
    // left, the name cannot lead out of the folder.
    for (unsigned char c : serial.substr(0, 64))
        name += (std::isalnum(c) != 0 && c < 0x80) || c == '-' || c == '_' ? static_cast<char>(c) : '_';
    return name.empty() ? "instrument" : name;
}

int downloadAll(const Globals& globals, const std::string& dir, const WaitChoice& wait)
{
    requireName(dir, "--all");
    std::error_code ec;
    // The form with an error code does not throw, so a path that cannot be examined is reported as
    // not a folder.
    if (!std::filesystem::is_directory(dir, ec))
        throw UsageError("--all: " + dir + " is not a folder");
    if (!globals.port.empty() || globals.driverGiven)
        throw UsageError("--all downloads from every port the drivers list; --port and --driver name one");
    // Must come before the downloads, whose loops learn of Ctrl-C only through interruptSignal().
    catchInterrupts();
    const int status = wait.wait ? downloadArriving(dir, wait) : downloadPresent(dir);
    std::fflush(stdout);
    return status;
}

}  // namespace tessavo::tool
