// The library's unload as a host sees it, and the tool's `identify` from
// start to exit, against an old-generation emulator on a pseudo-terminal.
//
//   unload_bench --tool PATH --library PATH [--runs N]
//
// Each run loads the shared library in a process of its own (dlopen), opens
// the port (TESSAVO_DRIVER=tty:PATH), identifies the instrument or not, and
// times dlclose: the unload ends the receive thread, the driver's notifier
// and closes the port, with no transfer running. Then the tool's `identify`
// twice with one identification cache (the second run is a cached one).
// Rows show the median and the range of N runs (default 9).
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

std::string tool;
std::string library;

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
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

template <typename F>
F function(void* handle, const char* name)
{
    void* p = dlsym(handle, name);
    F f = nullptr;
    if (p != nullptr)
        std::memcpy(&f, &p, sizeof f);
    return f;
}

// In a child process: load, open, identify (or not), unload. The unload's
// time in ms; negative when a step failed.
double unloadOnce(const std::string& port, bool identify)
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return -1;
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        close(pipeFds[0]);
        double ms = -1;
        setenv("TESSAVO_DRIVER", ("tty:" + port).c_str(), 1);
        if (void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL)) {
            auto init = function<int (*)(char*, int, int*)>(handle, "initUsbSerial");
            auto link = function<int (*)()>(handle, "sendLink");
            char name[256];
            int length = 0;
            if (init != nullptr && link != nullptr && init(name, sizeof name, &length) == 1 &&
                (!identify || link() == 1)) {
                const auto start = Clock::now();
                if (dlclose(handle) == 0)
                    ms = msSince(start);
            }
        }
        [[maybe_unused]] const ssize_t w = write(pipeFds[1], &ms, sizeof ms);
        _exit(0);
    }
    close(pipeFds[1]);
    double ms = -1;
    if (read(pipeFds[0], &ms, sizeof ms) != static_cast<ssize_t>(sizeof ms))
        ms = -1;
    close(pipeFds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return ms;
}

// `tessavo --driver tty:PORT identify` from start to exit, in ms.
double toolIdentify(const std::string& port, const fs::path& cache)
{
    std::fflush(stdout);
    const auto start = Clock::now();
    const pid_t child = fork();
    if (child == 0) {
        setenv("XDG_CACHE_HOME", cache.c_str(), 1);
        if (std::freopen("/dev/null", "w", stdout) == nullptr || std::freopen("/dev/null", "w", stderr) == nullptr)
            _exit(126);
        const std::string driver = "tty:" + port;
        execl(tool.c_str(), tool.c_str(), "--driver", driver.c_str(), "identify", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    const double ms = msSince(start);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

void row(const char* what, std::vector<double> ms, const char* goal)
{
    if (ms.empty() || *std::min_element(ms.begin(), ms.end()) < 0) {
        std::printf("%-46s failed\n", what);
        return;
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%-46s median %8.2f ms (%.2f to %.2f, %zu runs)%s%s\n", what, ms[ms.size() / 2], ms.front(),
                ms.back(), ms.size(), *goal != '\0' ? " | goal " : "", goal);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    int runs = 9;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--tool" && i + 1 < argc)
            tool = argv[++i];
        else if (arg == "--library" && i + 1 < argc)
            library = argv[++i];
        else if (arg == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
    }
    if (tool.empty() || library.empty()) {
        std::fprintf(stderr, "usage: unload_bench --tool PATH --library PATH [--runs N]\n");
        return 2;
    }
    Emulator emulator;
    if (!emulator.start("gen=old,timing=on")) {
        std::fprintf(stderr, "the emulator did not start\n");
        return 1;
    }
    const fs::path dir = fs::temp_directory_path() / ("tessavo-unload-" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::vector<double> opened, identified, first, second;
    // Alternated, so that the machine's load falls on every row alike.
    for (int i = 0; i < runs; ++i) {
        opened.push_back(unloadOnce(emulator.path, false));
        identified.push_back(unloadOnce(emulator.path, true));
        const fs::path cache = dir / ("cache" + std::to_string(i));
        fs::create_directories(cache);
        first.push_back(toolIdentify(emulator.path, cache));
        second.push_back(toolIdentify(emulator.path, cache));
    }
    std::printf("old-generation emulator on a pseudo-terminal, line timing:\n");
    row("dlclose after initUsbSerial", opened, "5 ms");
    row("dlclose after initUsbSerial and sendLink", identified, "5 ms");
    row("tessavo identify, start to exit, first run", first, "");
    row("tessavo identify, start to exit, cached", second, "");
    fs::remove_all(dir);
    return 0;
}
