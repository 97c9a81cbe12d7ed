// A second initUsbSerial must cost nothing afterwards: the round trip of a
// command and a 256-block old-mode download, each measured on a first open
// and again after a second initUsbSerial, side by side with their ratio
// (about 1.0). Against the emulator in-process (the download at the line's
// speed) and over a pseudo-terminal.
//
//   reconnect_bench [--quick]
//
// --quick runs the in-process download without line timing. Each row runs in
// a process of its own, so that "before" is the first open of a process, as
// a host application's is.
#include "codec/image_files.h"
#include "core/clock.h"
#include "core/globals.h"
#include "sim/line.h"
#include "sim/sample_database.h"
#include "tessavo/communication.h"
#include "tests/sim/pty_server.h"
#include "usb/driver.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

bool openAndIdentify()
{
    char name[128] = {};
    int length = 0;
    return initUsbSerial(name, sizeof name, &length) == 1 && sendLink() == 1;
}

// Mean seconds of one identification exchange.
double roundTrip(int count)
{
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        if (sendLink() != 1)
            return -1;
    }
    return since(start) / count;
}

// Seconds of one download, from the start to the end text.
double download()
{
    const auto start = Clock::now();
    if (startTransferFromKavlo() == 0)
        return -1;
    while (isFromTransfer() != 0)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    const double seconds = since(start);
    char end[64] = {};
    getLastError(end, sizeof end - 1);
    return std::string(end) == "OK" ? seconds : -1;
}

void row(const char* what, double before, double after, const char* unit, double factor)
{
    if (before < 0 || after < 0) {
        std::printf("%-44s %12s %12s %8s\n", what, "failed", "failed", "-");
    } else {
        std::printf("%-44s %9.3f %-2s %9.3f %-2s %8.2f\n", what, before * factor, unit, after * factor, unit,
                    after / before);
    }
    std::fflush(stdout);
}

// Measures `what` on a first open and after a second initUsbSerial.
void measure(const char* what, bool isDownload)
{
    const int trips = 200;
    const double before = isDownload ? download() : roundTrip(trips);
    double after = -1;
    if (openAndIdentify())
        after = isDownload ? download() : roundTrip(trips);
    row(what, before, after, isDownload ? "s" : "ms", isDownload ? 1.0 : 1000.0);
}

// Runs `body` in a child process and waits for it.
template <typename F>
void inChild(F body)
{
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        body();
        std::fflush(stdout);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
}

void inProcess(const char* what, const std::string& options, bool isDownload)
{
    inChild([&] {
        std::string why;
        tessavo::setDriver(tessavo::selectDriver("sim:" + options, &why));
        if (!openAndIdentify()) {
            std::printf("%-44s no instrument %s\n", what, why.c_str());
            return;
        }
        measure(what, isDownload);
        resetLibrary();
    });
}

void overPty(const char* what, const std::string& options, bool isDownload)
{
    inChild([&] {
        tessavo::sim::Options o;
        std::string why;
        if (!tessavo::sim::parseOptions(options, o, &why)) {
            std::printf("%-44s %s\n", what, why.c_str());
            return;
        }
        auto line = tessavo::sim::Line::create(o, &why);
        if (!line) {
            std::printf("%-44s %s\n", what, why.c_str());
            return;
        }
        tessavo::simtest::PtyServer server;
        const std::string path = server.start(*line, &why);
        tessavo::setDriver(path.empty() ? nullptr : tessavo::makeTtyDriver(path, &why));
        if (openAndIdentify())
            measure(what, isDownload);
        else
            std::printf("%-44s no instrument %s\n", what, why.c_str());
        resetLibrary();
        server.stop();
    });
}

}  // namespace

int main(int argc, char** argv)
{
    const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
    const fs::path dir = fs::temp_directory_path() / ("tessavo-reconnect-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);

    // 256 blocks: the sample database, then filler records up to page 1023.
    PageStore image = tessavo::sim::sampleImage();
    unsigned char filler[32];
    for (unsigned char& b : filler)
        b = 0xFF;
    filler[0] = 0x00;
    for (int p = 0; p < 1024; ++p)
        tessavo::insertPage(image, p, filler, 32);
    const std::string imagePath = (dir / "blocks256.img").string();
    std::string why;
    if (!tessavo::codec::writeImageFile(imagePath, image, &why)) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return 1;
    }

    std::printf("%-44s %12s %12s %8s\n", "", "first open", "second init", "ratio");
    inProcess("round trip, in-process emulator", "gen=old", false);
    overPty("round trip, pseudo-terminal", "gen=old", false);
    inProcess(quick ? "old download, 256 blocks, in-process" : "old download, 256 blocks, line timing",
              "gen=old,image=" + imagePath + (quick ? "" : ",timing=on"), true);
    overPty("old download, 256 blocks, pseudo-terminal", "gen=old,image=" + imagePath, true);
    fs::remove_all(dir);
    return 0;
}
