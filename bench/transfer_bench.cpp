// Transfers against the emulator with line timing on: each download's wall
// time beside the time the wire itself needs for the same bytes.
//
//   transfer_bench [--quick] [--tool PATH]
//
// --quick uses a smaller old-mode image (256 blocks instead of 2048). With
// --tool it also runs `tessavo download` on the emulator and prints its peak
// memory.
#include "codec/image_files.h"
#include "core/globals.h"
#include "sim/sample_database.h"
#include "tessavo/communication.h"
#include "usb/driver.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Wire {
    double seconds = 0;
    long bytes = 0;
};

// Sums the bytes of the emulator's trace at the baud rate they travelled at:
// 57600 until the answer to the switch to the new mode, 115200 until the
// answer to the switch back.
Wire wireTime(const std::string& tracePath)
{
    Wire wire;
    std::ifstream in(tracePath);
    bool fast = false;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string stamp, direction;
        words >> stamp >> direction;
        if (direction != "in" && direction != "out")
            continue;
        std::vector<int> bytes;
        for (std::string word; words >> word;) {
            if (word.size() != 2 || word[0] == '(')
                break;
            bytes.push_back(std::stoi(word, nullptr, 16));
        }
        const double baud = fast ? 115200.0 : 57600.0;
        wire.seconds += static_cast<double>(bytes.size()) * 10.0 / baud;
        wire.bytes += static_cast<long>(bytes.size());
        if (direction == "out" && bytes.size() >= 3) {
            // The code follows a one- or two-byte length field.
            const int oldCode = bytes[1];
            const int newCode = bytes.size() >= 4 ? bytes[2] : -1;
            if (!fast && oldCode == 0x81)
                fast = true;
            else if (fast && newCode == 0x82)
                fast = false;
        }
    }
    return wire;
}

double download(const std::string& options, int* length, std::string* end)
{
    std::string why;
    tessavo::setDriver(tessavo::selectDriver("sim:" + options, &why));
    if (!why.empty())
        std::fprintf(stderr, "driver: %s\n", why.c_str());
    char name[64];
    int n = 0;
    if (initUsbSerial(name, sizeof name, &n) == 0 || (sendNewLink() == 0 && sendLink() == 0)) {
        *end = "no instrument";
        return 0;
    }
    const auto start = std::chrono::steady_clock::now();
    if (startTransferFromKavlo() == 0) {
        *end = "not started";
        return 0;
    }
    while (isFromTransfer() != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char text[128] = {};
    getLastError(text, sizeof text - 1);
    *end = text;
    *length = getKavDataLength();
    // Let the closing switch finish before the next run.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    resetLibrary();
    return seconds;
}

// The pauses the protocol itself prescribes inside the measured time: 500 ms
// after the start of an old download; 200 ms before and after the switch to
// the new mode and 300 ms before the first data request.
double prescribedPauses(bool newMode)
{
    return newMode ? 0.7 : 0.5;
}

void report(const char* what, bool newMode, double wall, const Wire& wire, int length, const std::string& end)
{
    const double floor = wire.seconds + prescribedPauses(newMode);
    std::printf("%-30s wall %8.3f s | wire %8.3f s (%ld bytes), ratio %.3f | wire + prescribed pauses %8.3f s, "
                "ratio %.3f | %d bytes, end \"%s\"\n",
                what, wall, wire.seconds, wire.bytes, wire.seconds > 0 ? wall / wire.seconds : 0.0, floor,
                floor > 0 ? wall / floor : 0.0, length, end.c_str());
    std::fflush(stdout);
}

// Each download runs in a process of its own, as a host application would
// run it: one open, one receive thread.
void measure(const char* what, bool newMode, const std::string& options, const std::string& trace)
{
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        int length = 0;
        std::string end;
        const double wall = download(options + ",trace=" + trace, &length, &end);
        report(what, newMode, wall, wireTime(trace), length, end);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
}

long peakMemoryKb(const std::string& tool, const std::string& output)
{
    const pid_t child = fork();
    if (child == 0) {
        execl(tool.c_str(), tool.c_str(), "--driver", "sim:new", "download", "-o", output.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? usage.ru_maxrss : -1;
}

}  // namespace

int main(int argc, char** argv)
{
    bool quick = false;
    std::string tool;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--quick")
            quick = true;
        else if (arg == "--tool" && i + 1 < argc)
            tool = argv[++i];
    }
    const fs::path dir = fs::temp_directory_path() / ("tessavo-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);

    // First, before any other child process: the peak is the largest child's.
    if (!tool.empty()) {
        const long kb = peakMemoryKb(tool, (dir / "download.bin").string());
        std::printf("peak memory of `tessavo download` (new mode, sample): %ld KiB\n", kb);
    }

    // A full image: the sample database, then filler records up to the last page.
    PageStore image = tessavo::sim::sampleImage();
    const int pages = quick ? 1024 : 8192;
    unsigned char filler[32];
    for (int i = 0; i < 32; ++i)
        filler[i] = 0xFF;
    filler[0] = 0x00;
    for (int p = 0; p < pages; ++p)
        tessavo::insertPage(image, p, filler, 32);
    const std::string imagePath = (dir / "full.img").string();
    std::string why;
    if (!tessavo::codec::writeImageFile(imagePath, image, &why)) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return 1;
    }

    measure(quick ? "old download, 256 blocks" : "old download, 2048 blocks", false,
            "old,timing=on,image=" + imagePath, (dir / "old.trace").string());
    measure("new download, sample stream", true, "new,timing=on", (dir / "new.trace").string());

    // A stream of a full database's size shows the per-frame cost alone.
    const std::string streamPath = (dir / "large.stream").string();
    {
        std::vector<unsigned char> stream(quick ? 100000 : 700000);
        for (size_t i = 0; i < stream.size(); ++i)
            stream[i] = static_cast<unsigned char>(i * 31);
        std::ofstream(streamPath, std::ios::binary).write(reinterpret_cast<const char*>(stream.data()),
                                                          static_cast<std::streamsize>(stream.size()));
    }
    measure(quick ? "new download, 100 kB stream" : "new download, 700 kB stream", true,
            "new,timing=on,status=0,stream=" + streamPath, (dir / "large.trace").string());

    fs::remove_all(dir);
    return 0;
}
