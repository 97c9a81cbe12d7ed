// Peak memory (resident set) of every command of the tool, each in a process
// of its own, against the goal beside it.
//
//   memory_bench --tool PATH [--runs N] [--keep DIR]
//
// The data is a full database: the 8192-page image of the decoder's
// benchmark and its export buffer (about 340 kB), which is also the stream a
// new-generation instrument sends; and an import buffer of 3000 equipment
// (about 310 kB) of the encoder's benchmark, which is uploaded and encoded. The instrument is the emulator on a pseudo-terminal, in a process
// of its own (`tessavo sim --pty`), so that a figure is the tool's alone. Each
// command runs N times (default 3); the row shows the median and the largest.
// --keep writes the data files into DIR and leaves them there.
#include "bench/import_builder.h"
#include "codec/decoder.h"
#include "codec/image_files.h"
#include "tests/codec/image_builder.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr long kGoalKb = 6000;  // 6 MB

std::string tool;

// Runs the tool with `args` (standard output and error to /dev/null) and
// returns its peak resident set in KiB, with its exit status.
long runTool(const std::vector<std::string>& args, int* exitStatus)
{
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        if (std::freopen("/dev/null", "w", stdout) == nullptr || std::freopen("/dev/null", "w", stderr) == nullptr)
            _exit(126);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(tool.c_str()));
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(tool.c_str(), argv.data());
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
};

long median(std::vector<long> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    int runs = 3;
    std::string keep;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--tool" && i + 1 < argc)
            tool = argv[++i];
        else if (arg == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--keep" && i + 1 < argc)
            keep = argv[++i];
    }
    if (tool.empty()) {
        std::fprintf(stderr, "usage: memory_bench --tool PATH [--runs N] [--keep DIR]\n");
        return 2;
    }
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
        return 1;
    }
    {
        auto decoder = std::make_unique<decode_v16>(false, &store, std::string());
        decoder->setDevice("KAVLO", "041234");
        decoder->decode_data();
        if (!tessavo::codec::writeBinaryFile(buffer, decoder->data(), static_cast<size_t>(decoder->length()), &why)) {
            std::fprintf(stderr, "%s\n", why.c_str());
            return 1;
        }
    }
    const std::vector<uint8_t> importBytes = tessavo::bench::importBuffer(10, 10, 30, 2);
    if (!tessavo::codec::writeBinaryFile(import, importBytes.data(), importBytes.size(), &why)) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return 1;
    }
    const auto bytes = fs::file_size(buffer);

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
        {"doctor", "", {"doctor"}},
        {"--version (the floor)", "", {"--version"}},
    };

    std::printf("peak resident set of each tool command (KiB), %d runs each; data: %zu-page image, %ju-byte "
                "export buffer and stream, %zu-byte import buffer\n",
                runs, store.size(), static_cast<uintmax_t>(bytes), importBytes.size());
    std::printf("%-28s %8s %8s %8s  %s\n", "command", "median", "max", "goal", "exit");
    bool allMet = true;
    for (const Row& row : rows) {
        std::vector<long> peaks;
        int exitStatus = 0;
        for (int r = 0; r < runs; ++r) {
            std::vector<std::string> args;
            std::unique_ptr<Emulator> emulator;
            if (!row.emulator.empty()) {
                emulator = std::make_unique<Emulator>();
                if (!emulator->start(row.emulator)) {
                    std::fprintf(stderr, "%s: the emulator did not start\n", row.what.c_str());
                    return 1;
                }
                args = {"--driver", "tty:" + emulator->path};
            }
            args.insert(args.end(), row.args.begin(), row.args.end());
            peaks.push_back(runTool(args, &exitStatus));
            fs::remove(out);
        }
        const long peak = *std::max_element(peaks.begin(), peaks.end());
        // doctor finds no instrument here: its exit 1 is its verdict, not a failure.
        const bool ran = exitStatus == 0 || row.args[0] == "doctor";
        const bool met = ran && peak < kGoalKb;
        allMet = allMet && met;
        std::printf("%-28s %8ld %8ld %8ld  %d%s\n", row.what.c_str(), median(peaks), peak, kGoalKb, exitStatus,
                    met ? "" : ran ? "  over the goal" : "  FAILED");
    }
    if (keep.empty())
        fs::remove_all(dir);
    return allMet ? 0 : 1;
}
