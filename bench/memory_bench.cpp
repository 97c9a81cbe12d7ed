// Peak memory (resident set) of every command of the tool, each in a process
// of its own, against the goal beside it.
//
//   memory_bench --tool PATH [--runs N] [--keep DIR] [--only TEXT]
//
// The data is a full database: the 8192-page image of the decoder's
// benchmark and its export buffer (about 340 kB), which is also the stream a
// new-generation instrument sends; and an import buffer of 3000 equipment
// (about 310 kB) of the encoder's benchmark, which is uploaded and encoded.
// Beside them, shapes that cost a reader that holds a block whole the most:
// one customer holding every equipment (an export buffer of the largest size,
// 2,100,000 bytes; an import buffer of 8000 equipment, which a new-generation
// instrument takes; one of 4000, as many as an image holds, which is encoded
// and uploaded to an old one), blocks nested as deep as a reader takes them
// (64 levels) over a buffer of the largest size, and one equipment holding the
// largest buffer's worth of entries. The instrument is the emulator on a pseudo-terminal, in a process
// of its own (`tessavo sim --pty`), so that a figure is the tool's alone. Each
// command runs N times (default 3); the row shows the median and the largest.
// --keep writes the data files into DIR and leaves them there; --only runs
// the rows whose name holds TEXT (several --only: any of them). It exits 0
// when every figure is under its goal, 1 when some are over it (each command
// having given its verdict), 3 when a command did not or the data or an
// emulator could not be set up, 2 on a wrong command line. The rows
// "check alone" run this program again as `memory_bench --check old|new FILE`:
// the library's import check (tsv_check_import) and nothing else.
#include "bench/import_builder.h"
#include "codec/buffer_reader.h"
#include "codec/decoder.h"
#include "codec/image_files.h"
#include "tests/codec/image_builder.h"
#include "tessavo/session.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <malloc.h>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr long kGoalKb = 6000;  // 6 MB
// Exit statuses besides 0 (every figure under the goal) and 2 (usage): some
// figure over the goal, every command having given its verdict; a command that
// did not (or data or an emulator that could not be set up).
constexpr int kOverTheGoal = 1;
constexpr int kFailed = 3;
constexpr size_t kLargest = 2100000;  // the largest buffer

std::string tool;

using tessavo::bench::put;
using tessavo::bench::putEntry;
using tessavo::bench::putText;

// One equipment as the decoder exports it: name, timestamp, technician field,
// eight measurements with limits, both checks, status.
void putExportEquipment(std::vector<uint8_t>& b, int n)
{
    const float none = -100000.0f;
    put(b, {0x04, 0x50});
    putText(b, "Device " + std::to_string(n));
    put(b, {0x5B, n & 0x3F, 0x10, 0x2A, 0x64, 0x5C, 0x00});
    putEntry(b, 0x81, 0.12f, "OHM", none, 0.3f);
    putEntry(b, 0x82, 0.05f, "OHM", none, 0.5f);
    putEntry(b, 0x84, 250.0f, "MOh", 2.0f, none);
    putEntry(b, 0x85, 180.0f, "MOh", 2.0f, none);
    putEntry(b, 0x8D, 0.2f, "mA", none, none);
    putEntry(b, 0x87, 0.4f, "mA", none, 3.5f);
    putEntry(b, 0x88, 0.3f, "mA", none, 3.5f);
    putEntry(b, 0x8E, 120.0f, "W", none, none);
    put(b, {0x5F, 0xB0, n % 3, 0x5F, 0xB1, 0x00, 0x5D, 0x91, 0xF4});
}

void putTail(std::vector<uint8_t>& b)
{
    put(b, {0xF1, 0x07, 0x08, 0x72});
    putText(b, "Technician");
    put(b, {0xF8, 0xF7, 0x09, 0x74});
    putText(b, "KAVLO");
    put(b, {0x75});
    putText(b, "041234");
    put(b, {0xF9});
}

constexpr size_t kTailBytes = 40;

// Equipment of one customer that an image still holds whole (each needs a
// record of its own and one for its measurements).
constexpr int kFittingEquipment = 4000;

// An export buffer of `size` bytes at most: one customer, `levels` places
// nested in it, and as many equipment as fit in the innermost.
std::vector<uint8_t> oneCustomer(size_t size, int levels)
{
    std::vector<uint8_t> b;
    put(b, {0x01, 0x02, 0x30});
    putText(b, "Customer");
    for (int i = 0; i < levels; ++i) {
        put(b, {0x03, 0x20});
        putText(b, "Level " + std::to_string(i + 1));
    }
    std::vector<uint8_t> one;
    for (int n = 0;; ++n) {
        one.clear();
        putExportEquipment(one, n);
        if (b.size() + one.size() + static_cast<size_t>(levels) + 1 + kTailBytes > size)
            break;
        b.insert(b.end(), one.begin(), one.end());
    }
    b.insert(b.end(), static_cast<size_t>(levels), 0xF3);
    put(b, {0xF2});
    putTail(b);
    return b;
}

// An export buffer of `size` bytes at most: one customer with one equipment
// that holds every entry, a check entry after each measurement.
std::vector<uint8_t> oneEquipment(size_t size)
{
    const float none = -100000.0f;
    std::vector<uint8_t> b;
    put(b, {0x01, 0x02, 0x30});
    putText(b, "Customer");
    put(b, {0x04, 0x50});
    putText(b, "Device");
    for (int n = 0; b.size() + 22 + kTailBytes < size; ++n) {
        putEntry(b, 0x81, static_cast<float>(n), "OHM", none, 0.3f);
        put(b, {0x5F, 0xB0 + n % 2, n % 3});
    }
    put(b, {0x5D, 0x91, 0xF4, 0xF2});
    putTail(b);
    return b;
}

// Runs the tool with `args` (standard output and error to /dev/null) and
// returns its peak resident set in KiB, with its exit status.
long runTool(const std::string& program, const std::vector<std::string>& args, int* exitStatus)
{
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        if (std::freopen("/dev/null", "w", stdout) == nullptr || std::freopen("/dev/null", "w", stderr) == nullptr)
            _exit(126);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) != child)
        return -1;
    *exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return usage.ru_maxrss;
}

// `tessavo sim --pty OPTIONS` in a process of its own; its first line of
// output is the terminal's path.
struct Emulator {
    pid_t pid = -1;
    std::string path;

    bool start(const std::string& options)
    {
        int out[2];
        if (pipe(out) != 0)
            return false;
        std::fflush(stdout);
        pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            if (std::freopen("/dev/null", "w", stderr) == nullptr)
                _exit(126);
            execl(tool.c_str(), tool.c_str(), "sim", "--pty", options.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n')
            path.push_back(c);
        close(out[0]);
        return pid > 0 && !path.empty();
    }

    ~Emulator()
    {
        if (pid > 0) {
            kill(pid, SIGINT);
            int status = 0;
            waitpid(pid, &status, 0);
        }
    }
};

struct Row {
    std::string what;
    std::string emulator;  // options of the emulator on a pseudo-terminal; empty: none
    std::vector<std::string> args;
    int exit = 0;  // the exit status that is the command's verdict
    bool check = false;  // this program's --check, not the tool
};

// --check old|new FILE: the import check as a host runs it (tsv_check_import)
// on FILE read whole, in this process alone; exit 0 when it gave a verdict.
int checkAlone(const std::string& generation, const std::string& file)
{
    FILE* f = std::fopen(file.c_str(), "rb");
    if (f == nullptr)
        return 2;
    std::error_code error;
    const auto size = fs::file_size(file, error);
    std::vector<unsigned char> data(error ? 0 : static_cast<size_t>(size));
    const bool read = std::fread(data.data(), 1, data.size(), f) == data.size();
    std::fclose(f);
    if (!read)
        return 2;
    tsv_import_check result;
    result.size = sizeof result;
    const int code = generation == "old" ? TSV_GENERATION_OLD : TSV_GENERATION_NEW;
    return tsv_check_import(code, data.data(), data.size(), &result) == TSV_OK ? 0 : 1;
}

long median(std::vector<long> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::string(argv[1]) == "--check")
        return checkAlone(argv[2], argv[3]);
    int runs = 3;
    std::string keep;
    std::vector<std::string> only;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--tool" && i + 1 < argc)
            tool = argv[++i];
        else if (arg == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--keep" && i + 1 < argc)
            keep = argv[++i];
        else if (arg == "--only" && i + 1 < argc)
            only.push_back(argv[++i]);
    }
    if (tool.empty()) {
        std::fprintf(stderr, "usage: memory_bench --tool PATH [--runs N] [--keep DIR] [--only TEXT]...\n");
        return 2;
    }
    std::error_code error;
    const std::string self = fs::read_symlink("/proc/self/exe", error).string();
    const fs::path dir =
        keep.empty() ? fs::temp_directory_path() / ("tessavo-memory-" + std::to_string(getpid())) : fs::path(keep);
    fs::create_directories(dir);
    const std::string image = (dir / "full.img").string();
    const std::string buffer = (dir / "full.bin").string();
    const std::string import = (dir / "import.bin").string();
    const std::string out = (dir / "out.bin").string();

    // The full image and its export buffer.
    const PageStore store = tessavo::testing::fullImage().store();
    std::string why;
    if (!tessavo::codec::writeImageFile(image, store, &why)) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return kFailed;
    }
    {
        auto decoder = std::make_unique<decode_v16>(false, &store, std::string());
        decoder->setDevice("KAVLO", "041234");
        decoder->decode_data();
        if (!tessavo::codec::writeBinaryFile(buffer, decoder->data(), static_cast<size_t>(decoder->length()), &why)) {
            std::fprintf(stderr, "%s\n", why.c_str());
            return kFailed;
        }
    }
    const std::vector<uint8_t> importBytes = tessavo::bench::importBuffer(10, 10, 30, 2);
    if (!tessavo::codec::writeBinaryFile(import, importBytes.data(), importBytes.size(), &why)) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return kFailed;
    }
    const auto bytes = fs::file_size(buffer);

    // The shapes. Each must read whole, or its figures would be of a reader
    // that stopped early. They are written and let go before the first
    // command runs: a child's peak counts what this process held when it
    // forked.
    const std::string oneCustomerFile = (dir / "one-customer.bin").string();
    const std::string oneImportFile = (dir / "one-customer-import.bin").string();
    const std::string fittingImportFile = (dir / "one-customer-import-fits.bin").string();
    const std::string deepestFile = (dir / "deepest.bin").string();
    const std::string oneEquipmentFile = (dir / "one-equipment.bin").string();
    std::string shapeSizes;
    {
        const std::vector<std::pair<std::string, std::vector<uint8_t>>> shapes = {
            {oneCustomerFile, oneCustomer(kLargest, 0)},
            {oneImportFile, tessavo::bench::importBuffer(1, 1, 8000, 2)},
            {fittingImportFile, tessavo::bench::importBuffer(1, 1, kFittingEquipment, kFittingEquipment)},
            {deepestFile, oneCustomer(kLargest, 62)},
            {oneEquipmentFile, oneEquipment(kLargest)},
        };
        for (const auto& [file, data] : shapes) {
            const tessavo::codec::BufferTree tree =
                tessavo::codec::readBuffer(data.data(), data.size(), [](const tessavo::codec::BufferNode&) {});
            if (!tree.ok) {
                std::fprintf(stderr, "%s: offset %zu: %s\n", file.c_str(), tree.errorOffset, tree.error.c_str());
                return kFailed;
            }
            if (!tessavo::codec::writeBinaryFile(file, data.data(), data.size(), &why)) {
                std::fprintf(stderr, "%s\n", why.c_str());
                return kFailed;
            }
            shapeSizes += (shapeSizes.empty() ? "" : ", ") + fs::path(file).stem().string() + " " +
                          std::to_string(data.size());
        }
    }
    malloc_trim(0);

    // Prescribed pauses and time-outs at a tenth: the memory does not depend
    // on them.
    setenv("TESSAVO_TIME_SCALE", "0.1", 1);
    const std::string oldGen = "gen=old,image=" + image;
    const std::string newGen = "gen=new,image=" + image + ",stream=" + buffer + ",prepare=200";
    const std::vector<Row> rows = {
        {"identify (new generation)", newGen, {"identify"}},
        {"identify (old generation)", oldGen, {"identify"}},
        {"download (new generation)", newGen, {"download", "-o", out}},
        {"download (old generation)", oldGen, {"download", "-o", out}},
        {"upload (new generation)", newGen, {"upload", import}},
        {"upload (old generation)", oldGen, {"upload", import}},
        {"decode", "", {"decode", image, "--name", "KAVLO", "--serial", "041234", "-o", out}},
        {"encode", "", {"encode", import, "-o", out}},
        {"show", "", {"show", buffer}},
        {"show --json", "", {"show", buffer, "--json"}},
        {"show --csv", "", {"show", buffer, "--csv"}},
        {"show (one customer)", "", {"show", oneCustomerFile}},
        {"show --json (one customer)", "", {"show", oneCustomerFile, "--json"}},
        {"show --csv (one customer)", "", {"show", oneCustomerFile, "--csv"}},
        {"show (one-customer import)", "", {"show", oneImportFile}},
        {"show --json (one-customer import)", "", {"show", oneImportFile, "--json"}},
        {"show --csv (one-customer import)", "", {"show", oneImportFile, "--csv"}},
        {"encode (one-customer import)", "", {"encode", fittingImportFile, "-o", out}},
        {"upload (one-customer import, new)", newGen, {"upload", oneImportFile}},
        {"upload (one-customer import, old)", oldGen, {"upload", fittingImportFile}},
        {"show (deepest)", "", {"show", deepestFile}},
        {"show --json (deepest)", "", {"show", deepestFile, "--json"}},
        {"show --csv (deepest)", "", {"show", deepestFile, "--csv"}},
        {"show --json (one equipment)", "", {"show", oneEquipmentFile, "--json"}},
        {"show --csv (one equipment)", "", {"show", oneEquipmentFile, "--csv"}},
        // The import check behind encode and upload over every shape. Of
        // the largest shapes an image holds only the one equipment: the
        // encoder gives up on the others (exit 1, no upload starts, --force
        // or not), the figure is the check's up to there. The old generation
        // refuses what an image cannot hold whole: --force sends it all the
        // same, after the same check.
        {"encode (one customer)", "", {"encode", oneCustomerFile, "-o", out}, 1},
        {"encode (8000-equipment import)", "", {"encode", oneImportFile, "-o", out}, 1},
        {"encode (deepest)", "", {"encode", deepestFile, "-o", out}, 1},
        {"encode (one equipment)", "", {"encode", oneEquipmentFile, "-o", out}},
        {"upload (one customer, new)", newGen, {"upload", oneCustomerFile}},
        {"upload (4000-equipment import, new)", newGen, {"upload", fittingImportFile}},
        {"upload (deepest, new)", newGen, {"upload", deepestFile}},
        {"upload (one equipment, new)", newGen, {"upload", oneEquipmentFile}},
        {"upload --force (one customer, old)", oldGen, {"upload", "--force", oneCustomerFile}, 1},
        {"upload --force (8000-equipment import, old)", oldGen, {"upload", "--force", oneImportFile}, 1},
        {"upload --force (deepest, old)", oldGen, {"upload", "--force", deepestFile}, 1},
        {"upload --force (one equipment, old)", oldGen, {"upload", "--force", oneEquipmentFile}},
        // What a host's check costs, in a process that does nothing else.
        {"check alone (import, old)", "", {"--check", "old", import}, 0, true},
        {"check alone (import, new)", "", {"--check", "new", import}, 0, true},
        {"check alone (one customer, old)", "", {"--check", "old", oneCustomerFile}, 0, true},
        {"check alone (one customer, new)", "", {"--check", "new", oneCustomerFile}, 0, true},
        {"check alone (8000-equipment import, old)", "", {"--check", "old", oneImportFile}, 0, true},
        {"check alone (8000-equipment import, new)", "", {"--check", "new", oneImportFile}, 0, true},
        {"check alone (4000-equipment import, old)", "", {"--check", "old", fittingImportFile}, 0, true},
        {"check alone (4000-equipment import, new)", "", {"--check", "new", fittingImportFile}, 0, true},
        {"check alone (deepest, old)", "", {"--check", "old", deepestFile}, 0, true},
        {"check alone (deepest, new)", "", {"--check", "new", deepestFile}, 0, true},
        {"check alone (one equipment, old)", "", {"--check", "old", oneEquipmentFile}, 0, true},
        {"check alone (one equipment, new)", "", {"--check", "new", oneEquipmentFile}, 0, true},
        {"check alone (the floor)", "", {"--check", "new", "/dev/null"}, 0, true},
        {"doctor", "", {"doctor"}},
        {"--version (the floor)", "", {"--version"}},
    };

    std::printf("peak resident set of each tool command (KiB), %d runs each; data: %zu-page image, %ju-byte "
                "export buffer and stream, %zu-byte import buffer\n",
                runs, store.size(), static_cast<uintmax_t>(bytes), importBytes.size());
    std::printf("shapes (bytes): %s\n", shapeSizes.c_str());
    std::printf("%-44s %8s %8s %8s  %s\n", "command", "median", "max", "goal", "exit");
    bool allMet = true;
    bool allRan = true;
    for (const Row& row : rows) {
        if (!only.empty() && std::none_of(only.begin(), only.end(), [&](const std::string& text) {
                return row.what.find(text) != std::string::npos;
            }))
            continue;
        std::vector<long> peaks;
        int exitStatus = 0;
        for (int r = 0; r < runs; ++r) {
            std::vector<std::string> args;
            std::unique_ptr<Emulator> emulator;
            if (!row.emulator.empty()) {
                emulator = std::make_unique<Emulator>();
                if (!emulator->start(row.emulator)) {
                    std::fprintf(stderr, "%s: the emulator did not start\n", row.what.c_str());
                    return kFailed;
                }
                args = {"--driver", "tty:" + emulator->path};
            }
            args.insert(args.end(), row.args.begin(), row.args.end());
            peaks.push_back(runTool(row.check ? self : tool, args, &exitStatus));
            fs::remove(out);
        }
        const long peak = *std::max_element(peaks.begin(), peaks.end());
        // doctor finds no instrument here: its exit 1 is its verdict, not a failure.
        const bool ran = exitStatus == row.exit || row.args[0] == "doctor";
        const bool met = ran && peak < kGoalKb;
        allMet = allMet && met;
        allRan = allRan && ran;
        std::printf("%-44s %8ld %8ld %8ld  %d%s\n", row.what.c_str(), median(peaks), peak, kGoalKb, exitStatus,
                    met ? "" : ran ? "  over the goal" : "  FAILED");
    }
    if (keep.empty())
        fs::remove_all(dir);
    return !allRan ? kFailed : allMet ? 0 : kOverTheGoal;
}
