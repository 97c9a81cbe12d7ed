// Several sessions downloading at once, each from an emulator of its own on
// a pseudo-terminal with line timing, through the session API: every
// session's wall time, its ratio to the time its wire needs (the bytes of its
// emulator's trace at the baud rate they travelled at), that ratio beside the
// single session's, its bytes beside the single session's, and the process's processor time (getrusage:
// user and system, the library's threads and the emulators' alike) while
// the downloads run, as a share of one core per session: all of it, and the
// library's alone (the process's less what the threads that ran before the
// context was made used: this program's and the emulators', read from
// /proc/self/task; the library's threads that end early count all the same).
//
//   session_bench [--quick] [--sessions LIST]   (LIST: counts, "1,2,4,8" by default)
//
// --quick measures 1 and 2 sessions (the test suite's smoke run).
// SESSION_BENCH_OPTIONS replaces the emulator's options (default
// "gen=new,timing,checkbaud"; "gen=old" for the old generation). The exit
// status is 1 when a session's bytes differ from the single session's or a
// download fails; the times are printed, never judged.
#include "bench/wire_time.h"
#include "sim/line.h"
#include "sim/options.h"
#include "tessavo/session.h"
#include "tests/sim/pty_server.h"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

struct Run {
    double seconds = 0;
    double wire = 0;  // the seconds its bytes need on the line
    Bytes data;
    bool ok = false;
};

struct Round {
    std::vector<Run> runs;
    double cpuSeconds = 0;   // the process's, from the first start to the last end
    double libraryCpuSeconds = 0;  // of that, the library's threads
    double wallSeconds = 0;  // the same span
};

// Seconds on a CPU of each thread of the process, by id.
std::map<int, double> threadCpu()
{
    std::map<int, double> all;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
        const int tid = std::atoi(entry.path().filename().c_str());
        std::ifstream sched(entry.path() / "schedstat");
        long long ns = -1;
        if (tid > 0 && sched >> ns && ns >= 0)
            all[tid] = static_cast<double>(ns) / 1e9;
    }
    return all;
}

// What the threads of `before` used since.
double usedSince(const std::map<int, double>& before)
{
    double used = 0;
    const std::map<int, double> now = threadCpu();
    for (const auto& [tid, then] : before) {
        const auto found = now.find(tid);
        if (found != now.end())
            used += found->second - then;
    }
    return used;
}

double cpuNow()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Instrument {
    std::unique_ptr<tessavo::sim::Line> line;
    tessavo::simtest::PtyServer server;
    std::string path;
    std::string trace;
    std::streamoff traceFrom = 0;  // where the download's frames begin
};

// A folder of this run's own for the emulators' traces, removed at exit.
struct TraceFolder {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("session_bench." + std::to_string(getpid()));
    TraceFolder() { std::filesystem::create_directories(path); }
    ~TraceFolder()
    {
        std::error_code error;
        std::filesystem::remove_all(path, error);
    }
};

std::filesystem::path traceFolder()
{
    static const TraceFolder folder;
    return folder.path;
}

// Downloads from `count` instruments at once; empty when one cannot be set up.
Round downloadAtOnce(int count, const std::string& options)
{
    Round round;
    std::vector<std::unique_ptr<Instrument>> instruments;
    for (int i = 0; i < count; ++i) {
        auto in = std::make_unique<Instrument>();
        std::string why;
        tessavo::sim::Options o;
        in->trace = (traceFolder() / ("instrument" + std::to_string(i) + ".trace")).string();
        if (!tessavo::sim::parseOptions(options + ",trace=" + in->trace, o, &why) || !(in->line = tessavo::sim::Line::create(o, &why))) {
            std::fprintf(stderr, "session_bench: %s\n", why.c_str());
            return {};
        }
        in->path = in->server.start(*in->line, &why);
        if (in->path.empty()) {
            std::fprintf(stderr, "session_bench: %s\n", why.c_str());
            return {};
        }
        instruments.push_back(std::move(in));
    }
    tsv_context* context = nullptr;
    // Those alive now are this program's and the emulators'; the library's
    // come with the context and the sessions.
    const std::map<int, double> ownAtSetUp = threadCpu();
    if (tsv_context_new(0, &context) != TSV_OK)
        return {};
    std::vector<tsv_session*> sessions(static_cast<size_t>(count), nullptr);
    std::vector<Run>& runs = round.runs;
    runs.resize(static_cast<size_t>(count));
    bool ready = true;
    for (int i = 0; i < count && ready; ++i) {
        const std::string url = "tty:" + instruments[static_cast<size_t>(i)]->path;
        ready = tsv_open(context, url.c_str(), 0, nullptr, nullptr, &sessions[static_cast<size_t>(i)]) == TSV_OK &&
                tsv_identify(sessions[static_cast<size_t>(i)], nullptr) == TSV_OK;
    }
    if (ready) {
        std::vector<unsigned> transfers(static_cast<size_t>(count), 0);
        std::vector<Clock::time_point> starts(static_cast<size_t>(count));
        std::map<int, double> ownAtStart = threadCpu();
        for (auto it = ownAtStart.begin(); it != ownAtStart.end();)
            it = ownAtSetUp.count(it->first) != 0 ? std::next(it) : ownAtStart.erase(it);
        const double cpuAtStart = cpuNow();
        const Clock::time_point wallAtStart = Clock::now();
        for (auto& in : instruments)
            in->traceFrom = tessavo::bench::traceSize(in->trace);
        for (size_t i = 0; i < sessions.size(); ++i) {
            starts[i] = Clock::now();
            runs[i].ok = tsv_start_download(sessions[i], &transfers[i]) == TSV_OK;
        }
        for (size_t i = 0; i < sessions.size(); ++i) {
            tsv_status end = TSV_ERR_IO;
            runs[i].ok = runs[i].ok && tsv_wait(sessions[i], transfers[i], 600000, &end) == TSV_OK && end == TSV_OK;
            if (!runs[i].ok) {
                char text[256] = {};
                tsv_get_end_text(sessions[i], text, sizeof text, nullptr);
                std::fprintf(stderr, "session_bench: session %zu of %d ended \"%s\"\n", i + 1, count, text);
            }
            runs[i].seconds = std::chrono::duration<double>(Clock::now() - starts[i]).count();
            // The end comes after the closing switch: the trace is whole.
            runs[i].wire = tessavo::bench::wireTime(instruments[i]->trace, instruments[i]->traceFrom).seconds;
            if (i + 1 == sessions.size()) {
                round.cpuSeconds = cpuNow() - cpuAtStart;
                round.libraryCpuSeconds = round.cpuSeconds - usedSince(ownAtStart);
                round.wallSeconds = std::chrono::duration<double>(Clock::now() - wallAtStart).count();
            }
            size_t length = 0;
            tsv_get_data(sessions[i], nullptr, 0, &length);
            runs[i].data.resize(length);
            runs[i].ok = runs[i].ok && tsv_get_data(sessions[i], runs[i].data.data(), length, &length) == TSV_OK;
        }
    }
    tsv_context_free(context);
    if (!ready)
        return {};
    return round;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<int> counts = {1, 2, 4, 8};
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            counts = {1, 2};
        } else if (std::strcmp(argv[i], "--sessions") == 0 && i + 1 < argc) {
            counts.clear();
            std::stringstream list(argv[++i]);
            std::string item;
            while (std::getline(list, item, ','))
                counts.push_back(std::atoi(item.c_str()));
        } else {
            std::fprintf(stderr, "usage: session_bench [--quick] [--sessions 1,2,4,8]\n");
            return 2;
        }
    }
    const char* env = std::getenv("SESSION_BENCH_OPTIONS");
    const std::string options = env != nullptr ? env : "gen=new,timing,checkbaud";
    const Round singleRound = downloadAtOnce(1, options);
    const std::vector<Run>& single = singleRound.runs;
    if (single.size() != 1 || !single[0].ok) {
        std::fprintf(stderr, "session_bench: the single download failed\n");
        return 1;
    }
    const auto ratio = [](const Run& r) { return r.wire > 0 ? r.seconds / r.wire : 0.0; };
    std::printf("%-10s %-8s %12s %10s %10s %12s %8s\n", "sessions", "session", "seconds", "vs single", "x wire",
                "vs single's", "bytes");
    std::vector<std::string> cpuLines;
    int status = 0;
    for (int count : counts) {
        const Round round = count == 1 ? singleRound : downloadAtOnce(count, options);
        const std::vector<Run>& runs = round.runs;
        if (runs.size() != static_cast<size_t>(count)) {
            std::fprintf(stderr, "session_bench: %d sessions could not be set up\n", count);
            return 1;
        }
        for (size_t i = 0; i < runs.size(); ++i) {
            const bool same = runs[i].ok && runs[i].data == single[0].data;
            if (!same)
                status = 1;
            const double singleRatio = ratio(single[0]);
            std::printf("%-10d %-8zu %12.3f %+9.1f%% %10.3f %+11.1f%% %8zu%s\n", count, i + 1, runs[i].seconds,
                        (runs[i].seconds / single[0].seconds - 1.0) * 100.0, ratio(runs[i]),
                        singleRatio > 0 ? (ratio(runs[i]) / singleRatio - 1.0) * 100.0 : 0.0, runs[i].data.size(),
                        same ? "" : "  DIFFERS OR FAILED");
        }
        char line[160];
        const double perCore = round.wallSeconds > 0 ? 100.0 / round.wallSeconds / count : 0.0;
        std::snprintf(line, sizeof line, "%-10d %12.3f %12.3f %13.2f%% %13.3f %13.2f%%", count, round.cpuSeconds,
                      round.wallSeconds, round.cpuSeconds * perCore, round.libraryCpuSeconds,
                      round.libraryCpuSeconds * perCore);
        cpuLines.emplace_back(line);
    }
    std::printf("\n%-10s %12s %12s %14s %13s %14s\n", "sessions", "cpu seconds", "wall seconds", "core/session",
                "library cpu", "core/session");
    for (const std::string& line : cpuLines)
        std::printf("%s\n", line.c_str());
    return status;
}
