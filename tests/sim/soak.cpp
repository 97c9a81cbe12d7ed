// The soak run: many downloads and uploads in one process, across every kind
// of reconnect a host makes (a second initUsbSerial, resetLibrary and open,
// a device lost in the middle of a transfer), checking after each transfer
// that the process's threads, open descriptors and resident memory have not
// grown. Run by scripts/soak.sh; not part of the test suite.
//
//   sim_soak [--gen old|new] [--way sim|pty] [--downloads N] [--uploads N]
//   (SIM_SOAK_LOG=DIR: the library's log in DIR, to see why a transfer
//   ended as it did)
//
// Exit 0 when every transfer ended as expected and nothing grew.
#include "pty_server.h"

#include "core/clock.h"
#include "core/globals.h"
#include "sim/export_stream.h"
#include "sim/line.h"
#include "sim/sample_database.h"
#include "sim/sim_driver.h"
#include "tessavo/communication.h"
#include "usb/driver.h"
#include "tests/slowness.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

struct Probe {
    long threads = 0;
    long descriptors = 0;
    long residentKb = 0;
};

long entries(const char* dir)
{
    long n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
        ++n;
    return n;
}

Probe probe()
{
    Probe p;
    p.threads = entries("/proc/self/task");
    p.descriptors = entries("/proc/self/fd") - 1;  // the directory being read
    long pages = 0;
    long resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    p.residentKb = resident * (sysconf(_SC_PAGESIZE) / 1024);
    return p;
}

// The instrument: the emulator in-process, or on a pseudo-terminal that its
// unplug fault pulls away (a fresh one comes with the next attach, once the
// library has let go of the old port: it is closed through the driver that
// opened it).
class Instrument {
public:
    Instrument(bool pty, std::string options) : pty_(pty), options_(std::move(options)) {}

    bool attach(const std::string& extra = "")
    {
        std::string why;
        if (!pty_) {
            auto d = tessavo::sim::SimDriver::create(options_ + extra, &why);
            if (!d)
                return fail(why);
            line_ = &d->line();
            tessavo::setDriver(std::move(d));
            return true;
        }
        server_.stop();
        tessavo::sim::Options o;
        if (!tessavo::sim::parseOptions(options_ + extra, o, &why))
            return fail(why);
        owned_ = tessavo::sim::Line::create(o, &why);
        if (!owned_)
            return fail(why);
        line_ = owned_.get();
        const std::string path = server_.start(*line_, &why);
        if (path.empty())
            return fail(why);
        auto d = tessavo::makeTtyDriver(path, &why);
        if (!d)
            return fail(why);
        tessavo::setDriver(std::move(d));
        return true;
    }

private:
    bool fail(const std::string& why)
    {
        std::fprintf(stderr, "sim_soak: %s\n", why.c_str());
        return false;
    }

    bool pty_;
    std::string options_;
    tessavo::sim::Line* line_ = nullptr;
    std::unique_ptr<tessavo::sim::Line> owned_;
    tessavo::simtest::PtyServer server_;
};

std::string lastError()
{
    char text[256] = {};
    getLastError(text, sizeof text - 1);
    return text;
}

// Waits for the transfer and its closing switch; its end text.
std::string waitForEnd()
{
    while (isFromTransfer() != 0 || isToTransfer() != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ftdi.finishClosingSwitch();
    return lastError();
}

}  // namespace

int main(int argc, char** argv)
{
    bool newGeneration = true;
    bool pty = false;
    int downloads = 200;
    int uploads = 50;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const std::string value = argv[i + 1];
        if (key == "--gen")
            newGeneration = value == "new";
        else if (key == "--way")
            pty = value == "pty";
        else if (key == "--downloads")
            downloads = std::atoi(value.c_str());
        else if (key == "--uploads")
            uploads = std::atoi(value.c_str());
        else {
            std::fprintf(stderr, "usage: sim_soak [--gen old|new] [--way sim|pty] [--downloads N] [--uploads N]\n");
            return 2;
        }
    }
    tessavo::setTimeScale(tessavo::testScale(0.02));
    if (const char* dir = std::getenv("SIM_SOAK_LOG"))
        ftdi.EnableLog(dir);
    const int transfers = downloads + uploads;
    // Uploads spread evenly among the downloads.
    auto isUpload = [&](int t) { return uploads > 0 && (t + 1) * uploads / transfers != t * uploads / transfers; };
    // Every 25th download loses its device in the middle. In-process the
    // emulator pulls the link instead of answering the download's first
    // command (its n-th of that code is the n-th download's); on a
    // pseudo-terminal the terminal goes away at the download's third data
    // request, the download's own terminal counting it.
    auto isUnplugged = [](int download) { return download % 25 == 12; };
    std::string options = newGeneration ? "gen=new,prepare=200" : "gen=old";
    if (!pty) {
        for (int t = 0, d = 0; t < transfers; ++t) {
            if (isUpload(t))
                continue;
            if (isUnplugged(d))
                options += std::string(newGeneration ? ",fault=unplug@0x24#" : ",fault=unplug@0x04#") +
                           std::to_string(d + 1);
            ++d;
        }
    }
    Instrument instrument(pty, options);
    if (!instrument.attach())
        return 1;
    const Bytes database = tessavo::sim::exportStream(tessavo::sim::sampleImage(), "KAVLO", "041234");

    auto open = [&] {
        char name[128] = {};
        int length = 0;
        return initUsbSerial(name, sizeof name, &length) == 1 && (newGeneration ? sendNewLink() : sendLink()) == 1;
    };
    if (!open()) {
        std::fprintf(stderr, "sim_soak: the instrument does not answer\n");
        return 1;
    }

    // The first transfers of each kind create what lives on (the transfer
    // threads, the receive event, the allocator's arenas): the baseline is
    // the most they reach.
    const int warmUp = std::min(transfers, 10);
    Probe baseline;
    constexpr long kResidentSlackKb = 4096;  // the allocator's own swings
    int failures = 0;
    bool lost = false;
    for (int t = 0, d = 0; t < transfers; ++t) {
        const bool upload = isUpload(t);
        // A reconnect of one kind or another before most transfers.
        if (lost || t % 4 == 2) {
            resetLibrary();
            lost = !open();
        } else if (t % 4 == 1) {
            lost = !open();
        }
        if (lost) {
            std::fprintf(stderr, "sim_soak: transfer %d: the instrument does not answer after a reconnect\n", t);
            return 1;
        }
        std::string expected = "OK";
        std::string end;
        if (upload) {
            setKavloData(const_cast<unsigned char*>(database.data()), static_cast<int>(database.size()));
            if (startTransferToKavlo() == 0) {
                std::fprintf(stderr, "sim_soak: transfer %d: the upload did not start (initialized %d, \"%s\")\n",
                             t, isInitialized(), lastError().c_str());
                return 1;
            }
            end = waitForEnd();
        } else {
            const bool unplug = isUnplugged(d++);
            if (unplug)
                expected = pty ? "ERR: USB not initialized error"
                               : (newGeneration ? "ERR: sendNewDbStatus()" : "ERR: sendStartTransfer()");
            if (unplug && pty) {
                // A fresh terminal, pulled away when its instrument receives
                // the third data request of this download.
                resetLibrary();
                if (!instrument.attach(newGeneration ? ",fault=unplug@0x25#3" : ",fault=unplug@0x05#3") || !open()) {
                    std::fprintf(stderr, "sim_soak: transfer %d: no instrument on a fresh terminal\n", t);
                    return 1;
                }
            }
            if (startTransferFromKavlo() == 0) {
                std::fprintf(stderr, "sim_soak: transfer %d: the download did not start (initialized %d, \"%s\")\n",
                             t, isInitialized(), lastError().c_str());
                return 1;
            }
            end = waitForEnd();
            if (unplug && pty) {
                resetLibrary();
                if (!instrument.attach())
                    return 1;
            }
            if (!unplug && end == "OK" && getKavDataLength() <= 0)
                end = "no data";
            lost = unplug;
        }
        if (end != expected) {
            std::fprintf(stderr, "sim_soak: transfer %d (%s): ended \"%s\", expected \"%s\"\n", t,
                         upload ? "upload" : "download", end.c_str(), expected.c_str());
            ++failures;
            lost = true;
        }

        const Probe now = probe();
        if (t < warmUp) {
            baseline.threads = std::max(baseline.threads, now.threads);
            baseline.descriptors = std::max(baseline.descriptors, now.descriptors);
            baseline.residentKb = std::max(baseline.residentKb, now.residentKb);
        } else {
            if (now.threads > baseline.threads) {
                std::fprintf(stderr, "sim_soak: transfer %d: %ld threads, %ld after the first %d\n", t, now.threads,
                             baseline.threads, warmUp);
                ++failures;
            }
            if (now.descriptors > baseline.descriptors) {
                std::fprintf(stderr, "sim_soak: transfer %d: %ld open descriptors, %ld after the first %d\n", t,
                             now.descriptors, baseline.descriptors, warmUp);
                ++failures;
            }
            if (now.residentKb > baseline.residentKb + kResidentSlackKb) {
                std::fprintf(stderr, "sim_soak: transfer %d: %ld KiB resident, %ld KiB after the first %d\n", t,
                             now.residentKb, baseline.residentKb, warmUp);
                ++failures;
            }
        }
        if ((t + 1) % 25 == 0 || t + 1 == transfers)
            std::printf("%4d transfers: %ld threads, %ld descriptors, %ld KiB resident\n", t + 1, now.threads,
                        now.descriptors, now.residentKb);
        if (failures > 10)
            break;
    }
    std::fflush(stdout);
    resetLibrary();
    std::printf("%s generation, %s: %d downloads, %d uploads, %s\n", newGeneration ? "new" : "old",
                pty ? "pseudo-terminal" : "in-process emulator", downloads, uploads,
                failures == 0 ? "nothing grew" : "FAILED");
    return failures == 0 ? 0 : 1;
}
